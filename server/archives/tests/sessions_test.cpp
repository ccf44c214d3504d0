// Session files read and written in pieces, the outline cache, the account
// budgets and the start-up sweep.
#include "server/archives/sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/support.hpp"

namespace quillory::archive_store {
namespace {

using archive::ArchiveEntry;
using archive::ArchiveResult;

// One entry for each kind the format tells apart: a directory, text, a binary without content,
// empty text that is still text, and text full of characters needing escapes. The last string is
// given 27 bytes, one more than the 26 written out, so that the literal's terminator comes along
// as a NUL. The sizes add up to the total: 3 + 9 + 20 = 32. The last size is deliberately not the
// content's length, so the two cannot be confused unnoticed.
ArchiveResult sample() {
  return ArchiveResult{"s.tar.gz",
                       "Sample \"quoted\"",
                       "d\n",
                       {{"dir/", 0, true, std::nullopt},
                        {"dir/a.md", 3, false, "# A"},
                        {"b.bin", 9, false, std::nullopt},
                        {"c.txt", 0, false, ""},
                        {"ü/ctl.rs", 20, false, std::string("tab\tnl\nq\"bs\\nul\x01 é 😀 \x7f", 27)}},
                       32,
                       5};
}

// EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
// returns one.
std::string write_file(const std::filesystem::path& p, std::string_view text) {
  EXPECT_TRUE(qy::fs::write_atomic(p, text));
  return p.string();
}

TEST(SessionFiles, WrittenInPiecesAsTheRecordWriterWritesThem) {
  qy::testing::TempDir dir;
  // The second record has no entries and empty strings, the smallest file the writer can make.
  for (const auto& r : {sample(), ArchiveResult{"e.zip", "", "", {}, 0, 0}}) {
    const std::string path = (dir.path() / "0000000000000000.json").string();
    auto o = write_session_file(path, r);
    ASSERT_TRUE(o) << o.error();
    // The piecewise writer must give the same bytes as the writer that builds the whole record in
    // memory.
    EXPECT_EQ(qy::fs::read_file(path).value_or(""), archive::write_archive_result(r, true));
    auto scanned = scan_session_file(path);
    ASSERT_TRUE(scanned) << scanned.error();
    // What the writer noted is what the reader finds.
    ASSERT_EQ(scanned->entries.size(), o->entries.size());
    // The outline from writing and the one from scanning must agree field by field, the position
    // and length of each content included, since content is later read from the file by them.
    for (std::size_t i = 0; i < o->entries.size(); ++i) {
      const auto &w = o->entries[i], &s = scanned->entries[i];
      EXPECT_EQ(w.path, s.path);
      EXPECT_EQ(w.size, s.size);
      EXPECT_EQ(w.is_dir, s.is_dir);
      // This flag keeps a null content apart from an empty one: b.bin has none, while c.txt has
      // one of zero bytes.
      EXPECT_EQ(w.has_content, s.has_content) << i;
      EXPECT_EQ(w.content_bytes, s.content_bytes) << i;
      EXPECT_EQ(w.at, s.at) << i;
      EXPECT_EQ(w.length, s.length) << i;
      EXPECT_EQ(w.is_text, archive::is_text(r.entries[i])) << i;
      EXPECT_EQ(s.is_text, archive::is_text(r.entries[i])) << i;
      auto text = read_content(*scanned, i);
      ASSERT_TRUE(text) << text.error();
      // Both sides are optional, so a directory must read back as no content and not as an empty
      // string.
      EXPECT_EQ(*text, r.entries[i].content) << i;
    }
    EXPECT_EQ(scanned->filename, r.filename);
    EXPECT_EQ(scanned->title, r.title);
    EXPECT_EQ(scanned->description, r.description);
    EXPECT_EQ(scanned->total_size, r.total_size);
    EXPECT_EQ(scanned->entry_count, r.entry_count);
    EXPECT_GT(scanned->footprint, 0u);
  }
}

// The record reader serves as the oracle, so the cases carry no verdicts of their own. They cover
// the positional and the keyed form, unknown, repeated and absent keys, arrays of the wrong
// length, a lone surrogate, a raw invalid byte, trailing text and a cut-off end. The totals
// 18446744073709551615 and 18446744073709551616 lie on either side of the largest unsigned 64-bit
// value.
TEST(SessionFiles, TheReaderTakesWhatTheRecordReaderTakes) {
  qy::testing::TempDir dir;
  const std::string path = (dir.path() / "f.json").string();
  // Accepted and refused by the record reader; the outline reader agrees.
  const std::string cases[] = {
      R"(["f","t","d",[["p",1,false,"c"],["q",0,true,null]],1,2])",
      R"({"entry_count":0,"entries":[{"path":"p","size":1,"is_dir":false}],"x":{"y":[1,2.5e3,-0,"z",null,true]},"total_size":0,"description":"","title":"","filename":"f"})",
      R"({"filename":"\u00e9\ud83d\ude00\/","title":"","description":"","entries":[{"path":"a","size":0,"is_dir":false,"content":"\u0000x","other":[]}],"total_size":0,"entry_count":1})",
      " \n{\"filename\":\"\",\"title\":\"\",\"description\":\"\",\"entries\":[],\"total_size\":18446744073709551615,\"entry_count\":0}\n ",
      R"({"filename":"a","filename":"b","title":"","description":"","entries":[],"total_size":0,"entry_count":0})",
      R"({"filename":"a","title":"","description":"","entries":[],"total_size":0})",
      R"({"filename":"a","title":"","description":"","entries":[{"path":"p","size":1,"is_dir":false,"size":2}],"total_size":0,"entry_count":0})",
      R"({"filename":"a","title":"","description":"","entries":[{"path":"p","is_dir":false}],"total_size":0,"entry_count":0})",
      R"(["f","t","d",[],1])",
      R"(["f","t","d",[],1,2,3])",
      R"(["f","t","d",[["p",1,false]],1,2])",
      R"({"filename":"a","title":"","description":"","entries":[],"total_size":1.0,"entry_count":0})",
      R"({"filename":"a","title":"","description":"","entries":[],"total_size":-1,"entry_count":0})",
      R"({"filename":"a","title":"","description":"","entries":[],"total_size":18446744073709551616,"entry_count":0})",
      R"({"filename":"\ud800","title":"","description":"","entries":[],"total_size":0,"entry_count":0})",
      R"({"filename":"a\tb","title":"","description":"","entries":[],"total_size":0,"entry_count":0})",
      "{\"filename\":\"\xff\",\"title\":\"\",\"description\":\"\",\"entries\":[],\"total_size\":0,\"entry_count\":0}",
      R"({"filename":"","title":"","description":"","entries":[],"total_size":0,"entry_count":0} x)",
      R"({"filename":"","title":"","description":"","entries":[],"total_size":0,"entry_count":0,})",
      R"({"filename":"","title":"","description":"","entries":[],"total_size":0,"entry_count":0)",
      "",
      "[]",
  };
  for (const auto& text : cases) {
    write_file(path, text);
    auto expected = archive::read_archive_result(text);
    auto scanned = scan_session_file(path);
    EXPECT_EQ(scanned.has_value(), expected.has_value()) << text << "\n" << (scanned ? "" : scanned.error());
    // A text both readers refuse has nothing further to compare, and a disagreement has been
    // reported just above.
    if (!scanned || !expected) continue;
    EXPECT_EQ(scanned->filename, expected->filename);
    ASSERT_EQ(scanned->entries.size(), expected->entries.size());
    for (std::size_t i = 0; i < expected->entries.size(); ++i) {
      EXPECT_EQ(scanned->entries[i].path, expected->entries[i].path);
      EXPECT_EQ(*read_content(*scanned, i), expected->entries[i].content);
    }
  }
}

TEST(SessionFiles, ContentComesInEscapedPiecesAndOnlyFromTheOutlinedFile) {
  qy::testing::TempDir dir;
  const std::string path = (dir.path() / "0000000000000000.json").string();
  std::string big;
  // Every seventh round, from the first, adds six bytes that mostly need escapes, and the others
  // add five plain ones. That is 28,572 × 6 + 171,428 × 5 = 1,028,572 bytes, too much for one
  // piece, with escapes spread throughout so that piece borders fall near them.
  for (int i = 0; i < 200'000; ++i) big += i % 7 == 0 ? "\"\\\n\x02é" : "text ";
  ArchiveResult r{"b.zip", "", "", {{"big.txt", big.size(), false, big}}, big.size(), 1};
  auto o = write_session_file(path, r);
  ASSERT_TRUE(o);
  auto reader = ContentReader::open(*o, 0);
  ASSERT_TRUE(reader) << reader.error();
  std::string streamed;
  std::size_t pieces = 0;
  ASSERT_TRUE(reader->pieces([&](std::string_view p) {
    streamed.append(p);
    ++pieces;
    return true;
  }));
  EXPECT_GT(pieces, 1u);
  const std::string whole = qy::json::quote(big);
  // The pieces carry the escaped text without the surrounding quotes, so the first and last byte
  // of the quoted string are cut off before comparing.
  EXPECT_EQ(streamed, whole.substr(1, whole.size() - 2));
  // A replaced file is not the outlined one.
  write_file(path, archive::write_archive_result(r, true));
  // The new file holds the very same bytes, and still the old outline is refused: what counts is
  // which file was outlined, not whether its text happens to match. A fresh scan makes the content
  // readable again.
  EXPECT_FALSE(read_content(*o, 0));
  EXPECT_FALSE(ContentReader::open(*o, 0));
  EXPECT_TRUE(read_content(*scan_session_file(path), 0));
}

TEST(SessionFiles, AnUnadmittedFileLeavesNothing) {
  qy::testing::TempDir dir;
  const std::string path = (dir.path() / "0000000000000000.json").string();
  std::uint64_t asked = 0;
  // The callback is handed the size of the file and answers whether it may be kept. Saying no must
  // fail the write.
  auto o = write_session_file(path, sample(), [&](std::uint64_t n) {
    asked = n;
    return false;
  });
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "not admitted");
  // The size asked about is the full encoded length, so a budget can be charged with exactly what
  // the file takes on disk.
  EXPECT_EQ(asked, archive::write_archive_result(sample(), true).size());
  // An empty directory shows that no temporary is left behind either.
  EXPECT_TRUE(qy::fs::list_dir(dir.path())->empty());
}

TEST(OutlineCache, KeepsTheMostRecentWithinItsCapacity) {
  // The cache weighs an outline by its footprint alone, so the other fields can stay empty.
  auto outline = [](std::uint64_t footprint) {
    auto o = std::make_shared<Outline>();
    o->footprint = footprint;
    return Session(o);
  };
  OutlineCache c(100);
  c.put("a", outline(40));
  c.put("b", outline(40));
  EXPECT_TRUE(c.get("a"));  // a is now the most recent
  // Three times 40 is 120, over the capacity of 100, so one has to go. The lookup above made b the
  // least recently used.
  c.put("c", outline(40));
  EXPECT_FALSE(c.get("b"));
  EXPECT_TRUE(c.get("a"));
  EXPECT_TRUE(c.get("c"));
  EXPECT_EQ(c.bytes(), 80u);
  // An outline larger than the whole cache is not kept, and it must not push out the others on its
  // way.
  c.put("huge", outline(101));
  EXPECT_FALSE(c.get("huge"));
  EXPECT_EQ(c.size(), 2u);
  // Putting a key again swaps its weight instead of adding to it: 40 for c and 10 for a make 50.
  c.put("a", outline(10));
  EXPECT_EQ(c.bytes(), 50u);
  c.erase("a");
  // Erasing an unknown key changes nothing, so only a's 10 bytes leave the sum.
  c.erase("nothing");
  EXPECT_EQ(c.bytes(), 40u);
}

TEST(SessionStore, BudgetsAndTheStartUpSweep) {
  qy::testing::TempDir spool;
  const std::string s = spool.path().string();
  // The budgets are shared by the whole process, so whatever another test left is cleared first.
  budgets().reset({});
  const std::uint64_t one = archive::write_archive_result(sample(), true).size();
  // The limit is exactly two files, so the second save fits to the byte and the third is one file
  // over.
  ASSERT_TRUE(save_session(s, "1111111111111111", sample(), "ann", 2 * one));
  ASSERT_TRUE(save_session(s, "2222222222222222", sample(), "ann", 2 * one));
  auto third = save_session(s, "3333333333333333", sample(), "ann", 2 * one);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, SaveError::budget);
  EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/3333333333333333.json"));
  // Each account has its own budget: bob can save under the id that ann was just refused.
  EXPECT_TRUE(save_session(s, "3333333333333333", sample(), "bob", 2 * one));
  EXPECT_EQ(budgets().used("ann"), 2 * one);
  // Replacing a session under its id counts it once.
  ASSERT_TRUE(save_session(s, "2222222222222222", sample(), "ann", 2 * one));
  EXPECT_EQ(budgets().used("ann"), 2 * one);
  // Removing a session gives its bytes back to the uploader and takes the owner file with it.
  remove_session(s, "2222222222222222");
  EXPECT_EQ(budgets().used("ann"), one);
  EXPECT_FALSE(load_session(s, "2222222222222222"));
  EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/2222222222222222.owner"));

  // Eight days old: gone at start-up, with its owner file; budgets counted
  // again from what remains; a stray owner file and a temporary go too.
  const std::string old = session_dir(s) + "/1111111111111111.json";
  utimbuf t{std::time(nullptr) - 8 * 86'400, std::time(nullptr) - 8 * 86'400};
  // The sweep goes by the file's modification time, so setting it back makes the session old
  // without any waiting. Eight days is past the seven allowed below.
  ASSERT_EQ(::utime(old.c_str(), &t), 0);
  write_file(session_dir(s) + "/4444444444444444.owner", "carl");
  write_file(session_dir(s) + "/.5555555555555555.json.tmp.1.2.ab", "half");
  // A made-up figure for ann, to show that the sweep replaces the counts instead of adding to
  // them.
  budgets().reset({{"ann", 999}});
  auto swept = start_up(s, 7 * 86'400);
  // Only sessions are counted here: the stray owner file and the temporary are deleted without
  // adding to the number.
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_EQ(swept.kept, 1u);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/1111111111111111.owner"));
  EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/4444444444444444.owner"));
  EXPECT_FALSE(std::filesystem::exists(session_dir(s) + "/.5555555555555555.json.tmp.1.2.ab"));
  // ann's last session was the old one, so nothing remains charged to her, while bob still pays
  // for his.
  EXPECT_EQ(budgets().used("ann"), 0u);
  EXPECT_EQ(budgets().used("bob"), one);
  EXPECT_TRUE(load_session(s, "3333333333333333"));
}

}  // namespace
}  // namespace quillory::archive_store
