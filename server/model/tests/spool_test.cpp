#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/fs/fs.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/persist.hpp"
#include "server/model/spool.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace quillory::handlers;

namespace {

using qy::testing::put;
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

PasteFileFields fields() {
  PasteFileFields f;
  f.id = "20250102_030405_hi_abcdefghijkl";
  f.title = "Hi";
  f.description = "d";
  f.keywords = {"a", "b"};
  f.cid = "bafkreiabcdefghijkl";
  f.witness = std::string(64, 'f');
  f.tarquel = "0x00000000000000ff";
  f.sheaf_header = "Sheaf: s1";
  f.content = "line one\n\nline three";
  f.sheaf_section = "&lt;div typeof=\"vunst:SheafSection\"&gt;x";
  return f;
}

}  // namespace

TEST(PasteId, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(251, 'a'), true},
      {std::string(252, 'a'), false},
      {"p1", true},
      {"h\xc3\xa9llo", true},
      {".hidden", false},
      {"a.b", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {std::string("a\0b", 3), false},
      {"a\xff", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(quillory::model::valid_paste_id(id), ok) << id;

  using quillory::model::path_inside_spool;
  EXPECT_EQ(path_inside_spool("/s", "/s/a.txt"), "/s/a.txt");
  for (std::string bad : {"/s/../x", "/s/sub/a", "/t/a", "/s/", "/s/..", "/sx/a", "/s"})
    EXPECT_FALSE(path_inside_spool("/s", bad)) << bad;
}

TEST(Spool, DirFromEnvironment) {
  qy::testing::ScopedEnv env;
  env.unset("UUCP_SPOOL");
  EXPECT_EQ(spool_dir(), "/mnt/data1/spool/uucp/pastebin");
  env.set("UUCP_SPOOL", "");
  EXPECT_EQ(spool_dir(), "/mnt/data1/spool/uucp/pastebin");
  env.set("UUCP_SPOOL", "/tmp/sp");
  EXPECT_EQ(spool_dir(), "/tmp/sp");
  EXPECT_EQ(quillory::rename::default_uucp_dir(), "/tmp/sp");
}

TEST(Spool, BoundFilename) {
  std::string long_name = std::string(296, 'a') + ".txt";
  EXPECT_EQ(bound_filename(long_name), std::string(236, 'a') + ".txt");
  std::string exact(240, 'b');
  EXPECT_EQ(bound_filename(exact), exact);
  // byte 236 is the second byte of a two-byte character
  std::string split = std::string(235, 'c') + "\xc3\xa9" + std::string(20, 'd') + ".txt";
  EXPECT_EQ(bound_filename(split), std::string(235, 'c') + ".txt");
}

TEST(Spool, ExclusiveWrites) {
  qy::testing::TempDir dir;
  std::string p = (dir.path() / "a.txt").string();
  ASSERT_TRUE(write_new_file(p, "one"));
  auto again = write_new_file(p, "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(get(p), "one");
  EXPECT_FALSE(write_new_file(std::string("x\0y", 3), "z"));

  // Two writers of one paste file: exactly one wins.
  for (int round = 0; round < 20; ++round) {
    std::string q = (dir.path() / ("race" + std::to_string(round))).string();
    std::atomic<int> wins{0};
    std::thread t1([&] { wins += write_new_file(q, "first").has_value(); });
    std::thread t2([&] { wins += write_new_file(q, "second").has_value(); });
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
  }

  EXPECT_TRUE(store_spool_file(p, "one"));
  auto differ = store_spool_file(p, "other");
  ASSERT_FALSE(differ);
  EXPECT_TRUE(differ.error().already_exists());
  auto growing = store_spool_file(p, "one more");
  ASSERT_FALSE(growing);
  EXPECT_EQ(growing.error().message, "spool file is still being written by another request");
  // The same bytes given in pieces are found there; pieces that differ, or
  // go on past the file, are not.
  const std::string_view same[] = {"o", "", "ne"}, other[] = {"o", "ns"}, longer[] = {"one", " more"};
  auto found = store_spool_file(p, std::span<const std::string_view>(same));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_FALSE(store_spool_file(p, std::span<const std::string_view>(other)));
  auto longer_one = store_spool_file(p, std::span<const std::string_view>(longer));
  ASSERT_FALSE(longer_one);
  EXPECT_EQ(longer_one.error().message, "spool file is still being written by another request");
  EXPECT_TRUE(store_spool_file((dir.path() / "fresh").string(), "x"));
}

TEST(Spool, PasteFileStates) {
  const std::pair<std::string, PasteFileState> cases[] = {
      {"", PasteFileState::empty},
      {"--", PasteFileState::cut},
      {"--- a ---\nTitle: t\n", PasteFileState::cut},
      {"--- a ---\nTitle: t\nSheaf: 1,2,3\n\nbody\n\n&lt;div typeof", PasteFileState::cut},
      {"--- a ---\nTitle: t\nSheaf: 1,2,3\n\nbody\n\n&lt;div&gt;\n&lt;/div&gt;\n", PasteFileState::whole},
      {"--- a ---\nTitle: t\n\nan older layout without a sheaf", PasteFileState::whole},
      {"uploaded bytes", PasteFileState::whole},
      {"-", PasteFileState::cut},
      {"x", PasteFileState::whole},
  };
  for (const auto& [bytes, state] : cases) EXPECT_EQ(paste_file_state(bytes), state) << bytes;
}

TEST(Spool, RepairMovesOnlyEmptyOrCutPasteFilesWithoutIndexLine) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  const std::string whole = "--- w ---\nSheaf: 1\n\nbody\n\n&lt;/div&gt;\n";
  const std::string cut = "--- c ---\nSheaf: 1\n\nbo";
  struct File {
    std::string name, bytes;
    bool indexed, moved;
  } files[] = {
      {"empty.txt", "", false, true},
      {"cut.txt", cut, false, true},
      {"cut-but-indexed.txt", cut, true, false},
      {"whole.txt", whole, false, false},
      {"upload.bin", "", false, false},
      {"notes.txt", "plain notes", false, false},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(qy::fs::write_atomic(dir.path() / f.name, f.bytes));
    if (f.indexed) {
      quillory::model::PasteIndex rec;
      rec.id = f.name.substr(0, f.name.size() - 4);
      rec.filename = f.name;
      rec.uucp_path = spool + "/" + f.name;
      ASSERT_TRUE(quillory::handlers::append_index_record(spool, rec));
    }
  }
  auto r = repair_spool(spool);
  EXPECT_EQ(r.moved, (std::vector<std::string>{"cut.txt", "empty.txt"}));
  for (const auto& f : files) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / f.name), !f.moved) << f.name;
    EXPECT_EQ(std::filesystem::exists(dir.path() / ".orphans" / f.name), f.moved) << f.name;
  }
}

TEST(Spool, RepairMovesArchiveUploadsWithoutIndexLineAside) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  const std::string a = "20240101_000000_notes_abcdefghijkl";
  struct File {
    std::string name;
    bool moved;
  } files[] = {
      {a + ".gz", true},  // archive and meta written, killed before the index line
      {a + ".gz.meta", true},
      {"20240101_000001_half_abcdefghijkm.zip.meta", true},  // killed before the archive
      {"20240101_000002_kept_abcdefghijkn.gz", false},       // indexed by file name
      {"20240101_000002_kept_abcdefghijkn.gz.meta", false},
      {"20240101_000003_byid_abcdefghijko.tar", false},  // indexed by id alone
      {"20240101_000003_byid_abcdefghijko.tar.meta", false},
      {"upload.bin", false},  // no meta file: not an archive upload
      {".hidden.meta", false},
  };
  for (const auto& f : files) ASSERT_TRUE(qy::fs::write_atomic(dir.path() / f.name, "bytes"));
  quillory::model::PasteIndex kept;
  kept.id = "20240101_000002_kept_abcdefghijkn";
  kept.filename = kept.id + ".gz";
  ASSERT_TRUE(quillory::handlers::append_index_record(spool, kept));
  quillory::model::PasteIndex by_id;
  by_id.id = "20240101_000003_byid_abcdefghijko";
  ASSERT_TRUE(quillory::handlers::append_index_record(spool, by_id));

  auto r = repair_spool(spool);
  EXPECT_EQ(r.moved, (std::vector<std::string>{a + ".gz", a + ".gz.meta", "20240101_000001_half_abcdefghijkm.zip.meta"}));
  for (const auto& f : files) {
    EXPECT_EQ(std::filesystem::exists(dir.path() / f.name), !f.moved) << f.name;
    EXPECT_EQ(std::filesystem::exists(dir.path() / ".orphans" / f.name), f.moved) << f.name;
  }
}

TEST(PasteFile, LayoutAndReaders) {
  qy::testing::TempDir dir;
  PasteFileFields f = fields();
  std::string text = render_paste_file(f);
  EXPECT_EQ(text,
            "--- 20250102_030405_hi_abcdefghijkl ---\nTitle: Hi\nDescription: d\nKeywords: a, b\n"
            "CID: bafkreiabcdefghijkl\nWitness: " + std::string(64, 'f') +
            "\nIPFS: \nTARQUEL: 0x00000000000000ff\nReply-To: \nSheaf: s1\n\n"
            "line one\n\nline three\n\n&lt;div typeof=\"vunst:SheafSection\"&gt;x\n");
  std::string p = (dir.path() / "p.txt").string();
  put(p, text);
  EXPECT_EQ(read_paste_content(p), "line one\n\nline three");
  EXPECT_EQ(paste_body(text), "line one\n\nline three\n\n&lt;div typeof=\"vunst:SheafSection\"&gt;x\n");
  auto h = read_paste_header_fields(text);
  EXPECT_EQ(h["Title"], "Hi");
  EXPECT_EQ(h["Keywords"], "a, b");
  EXPECT_EQ(h["Sheaf"], "s1");
  EXPECT_EQ(h.count("Author"), 0u);

  // Submitted values cannot forge header lines or move the body.
  f.title = "x\r\nAuthor: mallory\n\nfake body";
  f.author = "ann";
  f.keywords = {"k\n", "l"};
  text = render_paste_file(f);
  h = read_paste_header_fields(text);
  EXPECT_EQ(h["Title"], "x  Author: mallory  fake body");
  EXPECT_EQ(h["Author"], "ann");
  EXPECT_EQ(h["Keywords"], "k , l");
  put(p, text);
  EXPECT_EQ(read_paste_content(p), "line one\n\nline three");

  // A title naming the sheaf label, or a body quoting the sheaf opening,
  // leaves the content where it is.
  f.title = "About Sheaf: notes";
  f.content = "quoted &lt;div typeof=\"vunst:SheafSection\" here";
  put(p, render_paste_file(f));
  EXPECT_EQ(read_paste_content(p), f.content);
}

TEST(PasteFile, ReaderCases) {
  qy::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> content;
    std::string body;
  };
  const Case cases[] = {
      {"no blank line", "  just text\n", "just text", "  just text\n"},
      {"no sheaf: first body paragraph skipped", "Title: t\n\npara one\n\npara two\n", "para two",
       "para one\n\npara two\n"},
      {"no sheaf, one blank line", "Title: t\n\nonly\n", "only", "only\n"},
      {"leading empty line", "\nTitle: t\n\nbody\n", "body", "body\n"},
      {"crlf header", "Title: t\r\nSheaf: s\r\n\r\nbody\r\n", std::nullopt, "body\r\n"},
      {"not utf-8", "Title: \xff\n\nbody\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string p = (dir.path() / "c.txt").string();
    put(p, c.text);
    if (c.content) {
      EXPECT_EQ(read_paste_content(p), c.content) << c.name;
    }
    if (std::string_view(c.name) == "not utf-8") {
      EXPECT_FALSE(read_paste_content(p));
    } else {
      EXPECT_EQ(paste_body(c.text), c.body) << c.name;
    }
  }
  EXPECT_FALSE(read_paste_content((dir.path() / "missing.txt").string()));

  auto h = read_paste_header_fields("--- p ---\nTitle:  x : y \n\nBody: z\n");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h["Title"], "x : y");
}

TEST(PasteFile, ContentPrefixReadsOnlyItsBound) {
  qy::testing::TempDir dir;
  const std::string opening = "&lt;div typeof=\"vunst:SheafSection\"";
  const std::string head = "Title: t\nSheaf: s\n\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::optional<std::string> content;
    bool cut;
  };
  const Case cases[] = {
      {"small, whole", head + "  hello world  \n\n" + opening + ">x\n", 100, "hello world", false},
      {"small, cut", head + "hello world\n\n" + opening + ">x\n", 5, "hello", true},
      {"cut before a character it would halve", head + "a\xC3\xA9" + "b", 2, "a", true},
      {"large, cut at the bound", head + "  " + std::string(200'000, 'x') + "\n\n" + opening + ">x\n", 1000,
       std::string(1000, 'x'), true},
      // 65,640 bytes: past the 100 + 64 KiB read, its section in the last 64 KiB.
      {"large, the content ends in the part read", head + std::string(90, 'y') + " \n\n" + opening +
       std::string(65'493, 'z'), 100, std::string(90, 'y'), false},
      {"large, the section far from the end is not looked for", head + "w" + opening + std::string(70'000, 'v'),
       10, "w" + opening.substr(0, 9), true},
      {"large, not UTF-8 in the part read", head + "\xff" + std::string(70'000, 'u'), 10, std::nullopt, false},
      {"large, not UTF-8 past it", head + std::string(70'000, 'u') + "\xff", 3, "uuu", true},
  };
  for (const auto& c : cases) {
    const std::string p = (dir.path() / "c.txt").string();
    put(p, c.text);
    auto got = read_paste_content_prefix(p, c.limit);
    ASSERT_EQ(got.has_value(), c.content.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.content) << c.name;
    EXPECT_EQ(got->cut, c.cut) << c.name;
    EXPECT_EQ(got->file_size, c.text.size()) << c.name;
  }
  EXPECT_FALSE(read_paste_content_prefix((dir.path() / "missing.txt").string(), 10));
  EXPECT_FALSE(read_paste_content_prefix(dir.path().string(), 10));
}

TEST(Spool, AliasesAndExistence) {
  qy::testing::TempDir dir;
  std::string s = dir.path().string();
  put(dir.path() / "c1.cid", "  p1 \n");
  put(dir.path() / "c2.cid", " \n\t");
  put(dir.path() / "c3.cid", "../../etc/passwd");
  EXPECT_EQ(resolve_cid_alias(s, "c1"), "p1");
  EXPECT_EQ(resolve_cid_alias(s, "c2"), "c2");
  EXPECT_EQ(resolve_cid_alias(s, "c3"), "c3");
  EXPECT_EQ(resolve_cid_alias(s, "none"), "none");
  // The CID token in a paste file name comes first.
  const std::string cid = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
  put(dir.path() / "20250102_030405_hi_f2pall7dybz7.txt", "x");
  put(dir.path() / (cid + ".cid"), "p1");
  EXPECT_EQ(resolve_cid_alias(s, cid), "20250102_030405_hi_f2pall7dybz7");
  // Only a whole CID does: the same start followed by anything else is
  // just an id, and one with markup resolves to nothing but itself.
  put(dir.path() / "bafkreif2pall7dybz7.cid", "p1");
  EXPECT_EQ(resolve_cid_alias(s, "bafkreif2pall7dybz7"), "p1");
  EXPECT_EQ(resolve_cid_alias(s, "bafkreif2pall7dybz7<img src=x onerror=alert(1)>"),
            "bafkreif2pall7dybz7<img src=x onerror=alert(1)>");

  EXPECT_FALSE(alias_target_exists(s, "a/b"));
  EXPECT_FALSE(alias_target_exists(s, ""));
  put(dir.path() / "p1.cid", "x");
  put(dir.path() / "p1.meta", "x");
  EXPECT_FALSE(alias_target_exists(s, "p1"));
  put(dir.path() / "p1.md", "x");
  EXPECT_TRUE(alias_target_exists(s, "p1"));
  put(dir.path() / "p2.txt", "x");
  EXPECT_TRUE(alias_target_exists(s, "p2"));
  fs::create_directory(dir.path() / "p3.txt");
  EXPECT_FALSE(alias_target_exists(s, "p3"));
  EXPECT_FALSE(alias_target_exists((dir.path() / "nope").string(), "p1"));
}

TEST(Spool, ReadByIdStaysInSpool) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  fs::create_directory(dir.path() / "spool");
  std::string s = (dir.path() / "spool").string();
  env.set("UUCP_SPOOL", s);
  put(dir.path() / "outside.txt", "Title: o\nSheaf: x\n\nSECRET\n");
  put(dir.path() / "spool" / "p1.txt", "Title: t\nSheaf: x\n\nmine\n");
  put(dir.path() / "spool" / "index.jsonl",
      "{\"id\":\"p1\",\"uucp_path\":\"" + (dir.path() / "outside.txt").string() + "\"}\n"
      "{\"id\":\"p2\",\"uucp_path\":\"" + s + "/p1.txt\"}\n");
  put(dir.path() / "spool" / "al.cid", "p1");
  EXPECT_EQ(read_paste_content_by_id("p1"), "mine");  // the index path leaves the spool
  EXPECT_EQ(read_paste_content_by_id("p2"), "mine");
  EXPECT_EQ(read_paste_content_by_id("al"), "mine");
  EXPECT_FALSE(read_paste_content_by_id("../outside"));
  EXPECT_FALSE(read_paste_content_by_id("nothing"));
  EXPECT_EQ(quillory::storage::load_content("p1"), "Title: t\nSheaf: x\n\nmine\n");
  EXPECT_FALSE(quillory::storage::load_content("../outside"));
}

TEST(Spool, FormatSizeAndHash) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1024, "1024 B"},         {1025, "1.00 KiB"},
      {1536, "1.50 KiB"},   {1048576, "1024.00 KiB"}, {1048577, "1.00 MiB"},
      {1073741824, "1024.00 MiB"}, {1073741825, "1.00 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(format_size(n), want) << n;
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Spool, PersistFailedAnswer) {
  auto r = quillory::handlers::persist_failed();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to persist paste"})");
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
}

TEST(CardText, CutsStoredHeaderAndSheafSectionOnly) {
  const std::string section = "&lt;div typeof=\"vunst:SheafSection tarquel:Type3\" about=\"#x\"&gt;\n  &lt;meta/&gt;\n&lt;/div&gt;\n";
  const std::string header =
      "--- 20260105_093000_x_abc ---\nTitle: T\nKeywords: a\nCID: bafy\nSheaf: 1,2,3 H/raw p=1 T3 Spoke B7 T_13\n\n";
  struct Case {
    std::string name, in, out;
  };
  const std::vector<Case> cases = {
      {"stored file", header + "[[ipfs]] bafy\n\nsecond paragraph\n\n" + section, "[[ipfs]] bafy\n\nsecond paragraph"},
      {"no section", header + "body only\n", "body only\n"},
      {"quoted opening inside a line stays",
       header + "x &lt;div typeof=\"vunst:SheafSection\" y\n\n" + section, "x &lt;div typeof=\"vunst:SheafSection\" y"},
      {"plain text keeps its paragraphs", "Title: not a header\n\nbody\n", "Title: not a header\n\nbody\n"},
      {"plain text with a section", "body\n\n" + section, "body"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quillory::handlers::card_text(c.in), c.out) << c.name;
}
