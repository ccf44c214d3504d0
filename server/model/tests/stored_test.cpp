#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/crypto/crypto.hpp"
#include "server/model/spool.hpp"
#include "server/model/stored.hpp"
#include "tests/support/support.hpp"

using namespace quillory::handlers;

namespace {

constexpr std::string_view kId = "20250102_030405_hi_abcdefghijkl";

// A paste file as creation writes it, and its index line.
struct Paste {
  std::string bytes;
  quillory::model::PasteIndex record;
  std::size_t content_at = 0;
};
Paste paste_of(const std::string& content) {
  PasteFileFields f;
  f.id = std::string(kId);
  f.title = "Hi";
  f.description = "d";
  f.cid = "bafkreiabcdefghijkl";
  f.witness = qy::crypto::sha256_hex(content);
  f.tarquel = "0x00000000000000ff";
  f.sheaf_header = "Sheaf: 1,2,3 H/raw";
  f.content = content;
  f.sheaf_section = "&lt;div typeof=\"vunst:SheafSection tarquel:Type1\" about=\"#x\"&gt;\n  &lt;meta/&gt;\n&lt;/div&gt;";
  Paste p;
  p.bytes = render_paste_file(f);
  p.content_at = render_paste_head(f).size();
  p.record.id = f.id;
  p.record.filename = f.id + ".txt";
  p.record.witness = f.witness;
  p.record.cid = f.cid;
  p.record.size = content.size();
  return p;
}

}  // namespace

// Every state a paste file can be found in, indexed or not, small or past
// what is read whole: only the whole file gives its content, exactly.
TEST(StoredFile, StatesOfAPasteFile) {
  qy::testing::TestHome home;
  const std::string small = "first line\n\nthird line, CRLF next\r\nlast line ends in LF\n";
  std::string large;
  while (large.size() < (5u << 20)) large += "a line of the large paste, with blank lines after\n\n";
  struct Case {
    std::string name;
    std::function<std::string(const Paste&)> damage;
    std::optional<std::string> fault;  // when indexed
    std::optional<std::string> fault_unindexed;
  } cases[] = {
      {"whole", [](const Paste& p) { return p.bytes; }, std::nullopt, std::nullopt},
      {"empty", [](const Paste&) { return std::string(); }, "it is empty", std::nullopt},
      {"cut in the header", [](const Paste& p) { return p.bytes.substr(0, 60); }, "cut in its header", "cut in its header"},
      {"cut in the body", [](const Paste& p) { return p.bytes.substr(0, p.content_at + 20); }, "cut in its content",
       "cut in its content"},
      {"cut in the sheaf section", [](const Paste& p) { return p.bytes.substr(0, p.bytes.size() - 12); },
       "cut in its sheaf section", "cut in its sheaf section"},
      {"a bad byte",
       [](const Paste& p) {
         std::string b = p.bytes;
         b[p.content_at + 3] = '\xff';
         return b;
       },
       "its content does not hash to its witness", "its content does not hash to its witness"},
  };
  for (const std::string* content : {&small, static_cast<const std::string*>(&large)}) {
    const Paste p = paste_of(*content);
    for (const auto& c : cases) {
      const std::string bytes = c.damage(p);
      for (const bool indexed : {true, false}) {
        const auto* rec = indexed ? &p.record : nullptr;
        const std::string what = c.name + (indexed ? ", indexed, " : ", not indexed, ") + std::to_string(content->size());
        // An empty file with no index line is no paste of any kind.
        const auto want = indexed ? c.fault : c.fault_unindexed;
        const StoredCheck mem = check_stored_bytes(bytes, kId, rec);
        EXPECT_EQ(mem.fault, want) << what;
        const std::string path = (home.root() / "f.txt").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const StoredCheck file = check_stored_file(fd, bytes.size(), kId, rec);
        ::close(fd);
        EXPECT_EQ(file.fault, want) << what;
        if (!want && !bytes.empty()) {
          EXPECT_EQ(mem.kind, StoredKind::paste) << what;
          EXPECT_EQ(bytes.substr(file.begin, file.end - file.begin), *content) << what;
          EXPECT_EQ(stored_text_of(bytes, kId, rec, path), *content) << what;
        } else if (want) {
          EXPECT_EQ(stored_text_of(bytes, kId, rec, path), std::nullopt) << what;
        }
      }
    }
  }
}

// A wrong index line is a fault too, and the other kinds read their own way.
TEST(StoredFile, IndexLinesAndKinds) {
  const Paste p = paste_of("hello\n");
  auto bigger = p.record;
  bigger.size = 7;
  EXPECT_EQ(check_stored_bytes(p.bytes, kId, &bigger).fault, "its content holds 6 bytes, its index line says 7");
  auto other = p.record;
  other.witness = std::string(64, '0');
  EXPECT_EQ(check_stored_bytes(p.bytes, kId, &other).fault, "its content does not hash to its witness");

  // An upload: the posted bytes whole, blank line and all; its size and
  // digest are its index line's.
  const std::string upload = "first paragraph line\n\nsecond paragraph line";
  quillory::model::PasteIndex up;
  up.id = "20250102_030405_notes_abcdefghijkl";
  up.filename = up.id + ".txt";
  up.keywords = {"upload", "txt"};
  up.size = upload.size();
  up.witness = qy::crypto::sha256_hex(upload);
  EXPECT_EQ(stored_kind(upload, up.id, &up), StoredKind::file);
  EXPECT_EQ(stored_text_of(upload, up.id, &up, "u"), upload);
  EXPECT_EQ(check_stored_bytes(upload.substr(0, 20), up.id, &up).fault, "it holds 20 bytes, its index line says 43");
  up.filename = up.id + ".md";
  up.keywords = {"upload", "md"};
  EXPECT_EQ(stored_kind(upload, up.id, &up), StoredKind::file);

  // A text of another layout is read by the lenient rules.
  EXPECT_EQ(stored_text_of("Title: apple\n\nlast body\n", "last", nullptr, "t"), "last body");
  EXPECT_EQ(stored_kind("Title: apple\n\nlast body\n", "last", nullptr), StoredKind::text);

  // Files earlier versions of the split and archive routes wrote: the
  // content is the reading that hashes to the Witness.
  const std::string chunk = "a chunk\n\nwith a blank line\n";
  const std::string head = "--- old ---\nTitle: t (chunk 1/2)\nKeywords: split, chunk\nCID: c\nWitness: " +
                           qy::crypto::sha256_hex(chunk) + "\n\n";
  EXPECT_EQ(stored_text_of(head + chunk + "\n", "old", nullptr, "o"), chunk);
  EXPECT_EQ(stored_text_of(head + "--- From archive: x.zip ---\n\n" + chunk + "\n", "old", nullptr, "o"), chunk);
  const std::string pretty = "{\n  \"a\": 1\n}";  // a bundle's text form: no line feed after it
  EXPECT_EQ(stored_text_of("--- old ---\nTitle: b\nWitness: " + qy::crypto::sha256_hex(pretty) + "\nSize: 3\n\n" + pretty,
                           "old", nullptr, "o"),
            pretty);

  // A bundle, known from its index line (its CBOR form listed, its text
  // form read): the JSON after the header to the file's end, checked by
  // its witness; its size is the CBOR form's.
  quillory::model::PasteIndex bundle;
  bundle.id = "20250102_030405_dag-bundle-a_b";
  bundle.filename = bundle.id + ".cbor";
  bundle.uucp_path = "/spool/" + bundle.id + ".txt";
  bundle.witness = qy::crypto::sha256_hex(pretty);
  bundle.size = 3;
  const std::string bundle_text = "--- " + bundle.id + " ---\nTitle: b\nKeywords: dag-bundle, cbor, graph\nWitness: " +
                                  bundle.witness + "\nSize: 3\n\n" + pretty;
  EXPECT_EQ(stored_kind(bundle_text, bundle.id, &bundle), StoredKind::bundle);
  EXPECT_EQ(stored_text_of(bundle_text, bundle.id, &bundle, "b"), pretty);
  EXPECT_EQ(stored_content_of(bundle_text, bundle.id, &bundle), pretty);
  std::string flipped = bundle_text;
  flipped[flipped.size() - 2] = 'x';
  const std::pair<std::string, std::string> bundle_faults[] = {
      {"", "it is empty"},
      {bundle_text.substr(0, 40), "cut in its header"},
      {bundle_text.substr(0, bundle_text.size() - 1), "its content does not hash to its witness"},
      {flipped, "its content does not hash to its witness"},
      {"--- other ---" + bundle_text.substr(bundle_text.find('\n')), "cut in its header"},
  };
  for (const auto& [bytes, fault] : bundle_faults) {
    EXPECT_EQ(check_stored_bytes(bytes, bundle.id, &bundle).fault, fault) << bytes;
    EXPECT_EQ(stored_text_of(bytes, bundle.id, &bundle, "b"), std::nullopt) << bytes;
  }

  // The content without header or sheaf section, from a whole file or its
  // first part.
  EXPECT_EQ(stored_content_of(p.bytes, kId, &p.record), "hello\n");
  EXPECT_EQ(stored_content_of(p.bytes.substr(0, p.content_at + 3), kId, &p.record), "hel");
  EXPECT_EQ(stored_content_of(upload, up.id, &up), upload);
}
