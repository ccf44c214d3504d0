#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "queravel/activity/spool_scan.hpp"
#include "tests/support/support.hpp"

namespace queravel::activity {
namespace {

namespace fs = std::filesystem;

Counts scan(std::string_view bytes) {
  Counts c;
  scan_bytes(bytes, c);
  return c;
}

TEST(SpoolScan, References) {
  const struct {
    std::string_view bytes;
    Counts want;
  } cases[] = {
      {"https://github.com/foo/bar.git", {{"foo/bar", 1}}},
      {"github.com/foo/bar.git.git x", {{"foo/bar.git", 1}}},
      {"see github.com/foo/bar.", {{"foo/bar.", 1}}},
      {"(github.com/foo/bar), github.com/foo/bar, x", {{"foo/bar", 2}}},
      {"github.com/Orgs/x github.com/features/y github.com/TOPICS/z", {}},
      {"github.com/foo/issues github.com/foo/Settings github.com/foo/settingsx", {{"foo/settingsx", 1}}},
      {"github.com/foo_bar/x", {}},
      {"github.com/foo_bar/github.com/a/b", {{"a/b", 1}}},
      {"github.com/-foo/x github.com/.foo/x github.com/foo/-x github.com/foo/.x", {}},
      {"github.com/foo/bar/tree/main/github.com", {{"foo/bar", 1}}},
      {"GITHUB.COM/foo/bar Github.com/foo/bar git@github.com:foo/bar.git", {}},
      {"github.com/foo/bar github.com/foo/bar github.com/Foo/Bar", {{"foo/bar", 2}, {"Foo/Bar", 1}}},
      {"x github.com/", {}},
      {"github.com/foo", {}},
      {"github.com/foo/", {}},
      {"github.com/foo/.git", {}},
      {"github.com/a.b-c/d_e.f", {{"a.b-c/d_e.f", 1}}},
      {"github.com/foo/x.git", {{"foo/x", 1}}},
      {"github.com/foo/.gitx", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.bytes), c.want) << c.bytes;
}

TEST(SpoolScan, ReservedWords) {
  EXPECT_EQ(NOT_A_REPO.size(), 39u);
  for (auto w : {"features", "Customer-Stories", "LOGOUT", "premium-support", "edu"})
    EXPECT_TRUE(is_not_a_repo(w)) << w;
  for (auto w : {"feature", "issuesx", "", "orgs.", "\xc3\xb6rgs"}) EXPECT_FALSE(is_not_a_repo(w)) << w;
}

TEST(SpoolScan, Chunks) {
  using C = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(chunks(0, 8), C{});
  EXPECT_EQ(chunks(3, 8), (C{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(chunks(10, 4), (C{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  EXPECT_EQ(chunks(9, 4), (C{{0, 3}, {3, 6}, {6, 9}}));
  EXPECT_EQ(chunks(8, 8).size(), 8u);
  EXPECT_EQ(chunks(5, 1), (C{{0, 5}}));
  EXPECT_EQ(chunks(100, 32).size(), 25u);  // 4 a chunk
}

TEST(SpoolScan, WhichFilesAreRead) {
  qy::testing::TempDir spool;
  const std::pair<const char*, const char*> files[] = {
      {"a.txt", "github.com/o/a"},   {"x.TXT", "github.com/o/upper"},
      {"x.txt.bak", "github.com/o/bak"}, {".txt", "github.com/o/dot"},
      {"x.md.txt", "github.com/o/md"}, {"..txt", "github.com/o/dots"},
      {"empty.txt", ""},             {"notes", "github.com/o/none"},
  };
  for (const auto& [name, text] : files) ASSERT_TRUE(qy::fs::write_atomic(spool.path() / name, text));
  fs::create_directories(spool.path() / "d.txt");
  ASSERT_EQ(::mkfifo((spool.path() / "y.txt").c_str(), 0600), 0);
  fs::create_directories(spool.path() / "sub");
  ASSERT_TRUE(qy::fs::write_atomic(spool.path() / "sub/deep.txt", "github.com/o/deep"));

  const auto s = spool_refs(4, spool.path());
  EXPECT_EQ(s.refs, (Counts{{"o/a", 1}, {"o/md", 1}, {"o/dots", 1}}));
  // a, x.md, .., empty, the folder and the FIFO: listed, read or not.
  EXPECT_EQ(s.files, 6u);
  EXPECT_EQ(s.threads, 3u);
}

TEST(SpoolScan, ThreadsAndEmptySpools) {
  qy::testing::TempDir spool;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(qy::fs::write_atomic(spool.path() / fmt::format("p{}.txt", i),
                                     fmt::format("github.com/o/r{} github.com/o/all", i % 3)));
  const Counts want{{"o/r0", 4}, {"o/r1", 3}, {"o/r2", 3}, {"o/all", 10}};
  const std::pair<std::int64_t, std::size_t> cases[] = {{1, 1}, {0, 1}, {-3, 1}, {4, 4}, {8, 5}, {99, 10}};
  for (const auto& [asked, started] : cases) {
    const auto s = spool_refs(asked, spool.path());
    EXPECT_EQ(s.refs, want) << asked;
    EXPECT_EQ(s.files, 10u);
    EXPECT_EQ(s.threads, started) << asked;
  }
  qy::testing::TempDir none;
  ASSERT_TRUE(qy::fs::write_atomic(none.path() / "a.md", "github.com/o/x"));
  for (const fs::path& p : {none.path(), none.path() / "missing"}) {
    const auto s = spool_refs(8, p);
    EXPECT_TRUE(s.refs.empty());
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.threads, 0u);
  }
}

TEST(SpoolScan, ScanFileSkipsWhatItCannotRead) {
  qy::testing::TempDir d;
  Counts c;
  scan_file(d.path() / "missing.txt", c);
  scan_file(d.path(), c);
  EXPECT_TRUE(c.empty());
  ASSERT_TRUE(qy::fs::write_atomic(d.path() / "p.txt", "x github.com/o/r\n"));
  scan_file(d.path() / "p.txt", c);
  scan_file(d.path() / "p.txt", c);
  EXPECT_EQ(c, (Counts{{"o/r", 2}}));
}

}  // namespace
}  // namespace queravel::activity
