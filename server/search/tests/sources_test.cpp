// Document and chat sources over small fixture trees.
#include "server/search/sources.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace src = quillory::search_sources;
namespace sc = quillory::search_core;
namespace fs = std::filesystem;
using quillory::search_config::Budgets;

namespace {

// Parent directories are made first, so a test can name a nested path in one call. The stream is a
// temporary that closes at the end of the statement, so the bytes are on disk before the search
// that follows. Binary mode keeps the sizes exact.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Access and modification time get the same second. The result of utime is not checked, so a
// failure here shows up as a wrong order or timestamp in the chat test.
void set_mtime(const fs::path& p, long sec) {
  struct utimbuf t {sec, sec};
  ::utime(p.c_str(), &t);
}

// Sorting takes the order of the directory walk out of the comparison. The sort is by byte, so
// "README" comes before "notes.MD" in the expected lists.
std::vector<std::string> titles(const src::Hits& h) {
  std::vector<std::string> out;
  for (const auto& r : h.results) out.push_back(r.title);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DocSource, SkipListTypesAndNames) {
  qy::testing::TempDir tmp;
  const fs::path root = tmp.path() / "docs";
  // This file has a document extension and matching text, so the directory's name is the one thing
  // that keeps it out of the hits.
  write(root / "node_modules" / "hit.md", "zebra");
  write(root / "README", "zebra in a readme");
  write(root / "notes.MD", "a zebra note");
  write(root / ".gitignore", "zebra");
  write(root / "image.png", "zebra");
  // The content holds no match, so this file can be found by its name alone. It therefore appears
  // with scope All and drops out with scope Content, while image.png, which matches inside but has
  // no document type, appears in neither.
  write(root / "zebra-name.bin", "nothing");
  write(tmp.path() / "node_modules" / "inner.txt", "zebra");
  Budgets b;
  auto h = src::docs({root.string()}, "zebra", sc::MatchMode::Phrase, sc::MatchScope::All, 50, b);
  EXPECT_EQ(titles(h), (std::vector<std::string>{"README", "notes.MD", "zebra-name.bin"}));
  EXPECT_FALSE(h.truncated);
  // A root itself named like a skipped directory is walked.
  auto nm = src::docs({(tmp.path() / "node_modules").string()}, "zebra", sc::MatchMode::Phrase, sc::MatchScope::All,
                      50, b);
  EXPECT_EQ(titles(nm), std::vector<std::string>{"inner.txt"});
  // Content scope: names are not matched.
  auto content = src::docs({root.string()}, "zebra", sc::MatchMode::Phrase, sc::MatchScope::Content, 50, b);
  EXPECT_EQ(titles(content), (std::vector<std::string>{"README", "notes.MD"}));
  // These checks look at the first search, h, and pick the entry by title because the hits come in
  // no promised order.
  for (const auto& r : h.results) {
    if (r.title != "notes.MD") continue;
    EXPECT_EQ(r.id, "doc:" + (root / "notes.MD").string());
    EXPECT_EQ(r.match_type, "doc");
    EXPECT_EQ(r.source, "doc");
    EXPECT_EQ(r.excerpt, "a zebra note");
    EXPECT_EQ(r.description, "document in " + root.string());
    // The size is that of the file in bytes: "a zebra note" is 1 + 1 + 5 + 1 + 4 = 12.
    EXPECT_EQ(r.size, 12u);
    // The file was written just now, so just the length of the stamp is fixed: eight digits, an
    // underscore and six digits make 15.
    EXPECT_EQ(r.timestamp.size(), 15u);
  }
}

TEST(DocSource, TailWindowBudgetsAndUrl) {
  qy::testing::TempDir tmp;
  const fs::path root = tmp.path() / "my docs";
  // Both files are 300,006 bytes long, more than the default window, which is taken from the end.
  // The word at the front of big.txt falls outside it and the one in the last six bytes of end.txt
  // falls inside.
  write(root / "big.txt", "needle" + std::string(300'000, 'x'));
  write(root / "end.txt", std::string(300'000, 'x') + "needle");
  Budgets b;
  auto h = src::docs({root.string()}, "needle", sc::MatchMode::Phrase, sc::MatchScope::All, 50, b);
  ASSERT_EQ(h.results.size(), 1u);
  EXPECT_EQ(h.results[0].title, "end.txt");
  // A find result of 0 means the URL starts with this text. The slashes of the path are escaped
  // too, and the space in "my docs" becomes %20.
  EXPECT_EQ(h.results[0].url.find("/api/search-doc?path=%2F"), 0u);
  EXPECT_NE(h.results[0].url.find("my%20docs%2Fend.txt"), std::string::npos);
  // There are two files and a cap of one, so part of the tree is left unseen. Which file is
  // visited first is open, so the hits are not checked.
  b.doc_max_files = 1;
  EXPECT_TRUE(src::docs({root.string()}, "needle", sc::MatchMode::Phrase, sc::MatchScope::All, 50, b).truncated);
  // The budgets start afresh so that the file cap above cannot be what causes the truncation
  // below.
  b = Budgets{};
  b.doc_max_bytes = 0;
  auto none = src::docs({root.string()}, "needle", sc::MatchMode::Phrase, sc::MatchScope::All, 50, b);
  EXPECT_TRUE(none.results.empty());
  EXPECT_TRUE(none.truncated);
  // A query of separators holds no word. It has to match nothing, not everything.
  EXPECT_TRUE(src::docs({root.string()}, " ,;", sc::MatchMode::Any, sc::MatchScope::All, 50, Budgets{}).results.empty());
}

TEST(DocSource, LimitStopsWithoutTruncating) {
  qy::testing::TempDir tmp;
  // Three files match and the limit is two. A full result list is not reported as truncated here,
  // unlike in the chat source, where the same situation sets the flag.
  for (int i = 0; i < 3; ++i) write(tmp.path() / ("m" + std::to_string(i) + ".txt"), "match");
  auto h = src::docs({tmp.path().string()}, "match", sc::MatchMode::Phrase, sc::MatchScope::Content, 2, Budgets{});
  EXPECT_EQ(h.results.size(), 2u);
  EXPECT_FALSE(h.truncated);
}

TEST(ChatSource, JsonlStringsNewestFirstAndLimit) {
  // The chat listing outlives a single call, so one left by an earlier test is dropped before the
  // fixture is built.
  src::reset_chat_list();
  qy::testing::TempDir tmp;
  const fs::path root = tmp.path();
  // The expected excerpt shows how such a file is read: string values are kept one to a line,
  // while keys and the line that is not JSON are dropped.
  write(root / "s1" / "log.jsonl", "{\"text\":\"hello world\"}\n{\"role\":\"user\"}\nnot json hello\n");
  // The extension is compared with its case, so this file is searched as plain text and its
  // excerpt keeps the braces and the key. The fixture needs a file system that tells the two names
  // apart.
  write(root / "s1" / "log.JSONL", "{\"text\":\"hello world\"}");
  write(root / "hello-dir" / "other.txt", "nothing");
  // Distinct times, falling by 1000 seconds, make the newest-first order certain.
  set_mtime(root / "s1" / "log.jsonl", 3000);
  set_mtime(root / "s1" / "log.JSONL", 2000);
  set_mtime(root / "hello-dir" / "other.txt", 1000);
  Budgets b;
  auto h = src::chats({root.string()}, "hello", sc::MatchMode::Phrase, sc::MatchScope::All, 10, b);
  ASSERT_EQ(h.results.size(), 3u);
  EXPECT_EQ(h.results[0].title, "s1/log.jsonl");
  EXPECT_EQ(h.results[0].excerpt, "hello world\nuser\n");
  // 3000 seconds after the epoch is 50 minutes, hence 00:50:00 on the first day.
  EXPECT_EQ(h.results[0].timestamp, "19700101_005000");
  EXPECT_EQ(h.results[1].title, "s1/log.JSONL");
  EXPECT_EQ(h.results[1].excerpt, "{\"text\":\"hello world\"}");
  // A hit by the directory's name, with no excerpt.
  EXPECT_EQ(h.results[2].title, "hello-dir/other.txt");
  EXPECT_EQ(h.results[2].excerpt, "");
  EXPECT_EQ(h.results[2].match_type, "chat");
  EXPECT_FALSE(h.truncated);
  auto two = src::chats({root.string()}, "hello", sc::MatchMode::Phrase, sc::MatchScope::All, 2, b);
  EXPECT_EQ(two.results.size(), 2u);
  EXPECT_TRUE(two.truncated);
  // Metadata scope reads nothing; the read budget never truncates it.
  b.chat_max_read = 0;
  auto meta = src::chats({root.string()}, "hello", sc::MatchMode::Phrase, sc::MatchScope::Metadata, 10, b);
  EXPECT_EQ(meta.results.size(), 1u);
  EXPECT_FALSE(meta.truncated);
  // With a read budget of 1 the search gives one hit of the two files that match by content, and
  // it reports the rest as cut off.
  b.chat_max_read = 1;
  auto one = src::chats({root.string()}, "hello", sc::MatchMode::Phrase, sc::MatchScope::Content, 10, b);
  EXPECT_EQ(one.results.size(), 1u);
  EXPECT_TRUE(one.truncated);
}

TEST(ChatSource, ListingIsKeptForTheSameRoots) {
  src::reset_chat_list();
  qy::testing::TempDir tmp;
  write(tmp.path() / "a.txt", "kiwi");
  auto first = src::chats({tmp.path().string()}, "kiwi", sc::MatchMode::Phrase, sc::MatchScope::All, 10, Budgets{});
  EXPECT_EQ(first.results.size(), 1u);
  // The new file matches, but the second search still works from the listing taken by the first,
  // so it is missed until the reset.
  write(tmp.path() / "b.txt", "kiwi");
  auto again = src::chats({tmp.path().string()}, "kiwi", sc::MatchMode::Phrase, sc::MatchScope::All, 10, Budgets{});
  EXPECT_EQ(again.results.size(), 1u);
  src::reset_chat_list();
  auto fresh = src::chats({tmp.path().string()}, "kiwi", sc::MatchMode::Phrase, sc::MatchScope::All, 10, Budgets{});
  EXPECT_EQ(fresh.results.size(), 2u);
}

TEST(SourceHelpers, Table) {
  EXPECT_TRUE(src::is_document_type("Makefile"));
  EXPECT_TRUE(src::is_document_type("notes.MD"));
  EXPECT_FALSE(src::is_document_type(".gitignore"));
  EXPECT_FALSE(src::is_document_type("a.png"));
  // An entry is skipped when its name matches with its case, the flag is true and the last
  // argument is above 0. The 0 case agrees with the walk of a root named node_modules in the first
  // test.
  EXPECT_TRUE(src::skip_entry("target", true, 1));
  EXPECT_FALSE(src::skip_entry("target", true, 0));
  EXPECT_FALSE(src::skip_entry("target", false, 1));
  EXPECT_FALSE(src::skip_entry("Target", true, 1));
  qy::testing::TempDir tmp;
  write(tmp.path() / "w.txt", "abc\xE2\x82\xAC");
  // The last two bytes are the tail of the three-byte euro sign. Neither is valid UTF-8 without
  // the lead byte, so each becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(src::read_window((tmp.path() / "w.txt").string(), 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(src::read_window((tmp.path() / "w.txt").string(), 100), "abc\xE2\x82\xAC");
  // A file that cannot be read gives no value, which a caller can tell from an empty text.
  EXPECT_FALSE(src::read_window((tmp.path() / "none").string(), 3));
}

}  // namespace
