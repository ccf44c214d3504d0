// Task roots, document fields and the task folder scan.
#include <gtest/gtest.h>

#include "server/work/task_scan.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::surface {
namespace {

using testing::checkout;
using testing::mkdir;
using testing::put;
namespace fs = std::filesystem;

// Comparing strings pins the exact spelling, since two fs::path values that differ only in
// repeated slashes compare equal.
std::vector<std::string> shown(const std::vector<fs::path>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.string());
  return out;
}

// An entry is trimmed, has its leading tilde expanded and is dropped when it is empty or repeats
// an earlier one. A value of only white space counts as unset and gives the default root, whereas
// ":" is set but holds no entry, so it gives no root. Of "a/./b:a/b/:a//b" the first spelling
// survives unchanged, because the others name the same folder.
TEST(TaskRoots, FromTheEnvironment) {
  qy::testing::ScopedEnv env;
  env.set("HOME", "/home/u");
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> want;
  } cases[] = {
      {" /a/tasks : ~/t2 ::/a/tasks/ ", {"/a/tasks", "/home/u/t2"}},
      {"   ", {"/home/u/velbrook/tasks"}},
      {nullptr, {"/home/u/velbrook/tasks"}},
      {":", {}},
      {"a/./b:a/b/:a//b", {"a/./b"}},
  };
  for (const auto& c : cases) {
    if (c.value) env.set("JOLV_TASKS_DIR", c.value);
    else env.unset("JOLV_TASKS_DIR");
    EXPECT_EQ(shown(tasks_dirs()), c.want) << (c.value ? c.value : "(unset)");
  }
  env.unset("JOLV_TASKS_DIR");
  env.set("HOME", "/home/u/");
  EXPECT_EQ(shown(tasks_dirs()), std::vector<std::string>{"/home/u/velbrook/tasks"});
  // Without HOME the default root turns relative and a leading tilde stays as it is, though white
  // space around the path is still trimmed.
  env.unset("HOME");
  EXPECT_EQ(shown(tasks_dirs()), std::vector<std::string>{"velbrook/tasks"});
  EXPECT_EQ(expand_path(" ~/x ").string(), "~/x");
  EXPECT_EQ(expand_path("~").string(), "~");
  env.set("HOME", "/h");
  EXPECT_EQ(expand_path("~").string(), "/h");
  EXPECT_EQ(expand_path("\t~/src/app ").string(), "/h/src/app");
  EXPECT_EQ(expand_path("rel/x").string(), "rel/x");
}

TEST(TaskDocument, FieldsTitleAndHeadline) {
  auto f = fields(
      "- **Status:** OPEN\r\n> Priority: P1 \xe2\x80\x94 must ship before the release\n"
      "note:\ndue date: x\nabcdefghijklmnopqrstuvwxyz: long\nStatus: later\nname: fix\n");
  // The first Status wins over the later one, and keys come out in lower case. Left out are the
  // empty "note", the key with a space in it and the 26-letter key.
  std::map<std::string, std::string> want{
      {"name", "fix"}, {"priority", "P1 \xe2\x80\x94 must ship before the release"}, {"status", "OPEN"}};
  EXPECT_EQ(f, want);
  // The first heading has no text, so the search goes on to the indented second one and never gets
  // to the third.
  EXPECT_EQ(title_of("# Task:\n  # Task: Ship it\n# Task: later"), "Ship it");
  EXPECT_FALSE(title_of("# Tasks: x\nTask: y"));
  struct Case {
    std::string in, want;
  } heads[] = {
      {"P1 \xe2\x80\x94 must ship before the release", "P1"},
      {"open - waiting", "open"},
      {"", ""},
      {"aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp qq rr ss tt", "aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp\xe2\x80\xa6"},
      {std::string(60, 'x') + " y", std::string(60, 'x') + "\xe2\x80\xa6"},
      {"  spaced\u3000words ", "spaced words"},
  };
  // A headline stops at a spaced dash. Otherwise a long text is cut and gets an ellipsis: the
  // twenty-word case keeps 16 words, and the 62-character case keeps its first 60 characters.
  for (const auto& c : heads) EXPECT_EQ(headline(c.in), c.want) << c.in;
}

TEST(TaskDocument, RepositoriesAndCitedPullRequests) {
  // Trailing slashes and repeated ".git" endings come off before duplicates are merged, so
  // "d_e.x.git.git/" gives "d_e.x". The host is matched in lower case only.
  EXPECT_EQ(repos_of("see github.com:acme/tool.git and https://github.com/acme/tool, github.com/b-c/d_e.x.git.git/"
                     " GitHub.com/no/pe github.com nothing"),
            (std::vector<std::string>{"acme/tool", "b-c/d_e.x"}));
  struct Case {
    std::string line;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"Fixes PR #12", {12}},
      {"PRs #12, #13/#14", {12, 13, 14}},
      {"PR #12 and #13", {12}},
      {"sprint #4", {}},
      {"pr #7\r\nPR #7 again", {7}},
      {"PR #99999999999, #5", {5}},
      {"PRs # #8", {}},
      {"PRs #1, # , #2", {1, 2}},
      {"see #3 in pr", {}},
  };
  // Numbers count only in a run that follows the word, and "and" ends such a run. 99999999999 does
  // not fit in 32 bits and is passed over, while #5 after it is still read.
  for (const auto& c : cases) EXPECT_EQ(cited_prs(c.line), c.want) << c.line;
}

// A claim covers the folder itself, what lies below it and what lies above it. Whole path
// components are compared, so "/w/apple" is not under "/w/app".
TEST(TaskDocument, PathClaims) {
  std::vector<std::string> claims{"/w/app"};
  EXPECT_TRUE(path_claimed(claims, "/w/app"));
  EXPECT_TRUE(path_claimed(claims, "/w/app/sub"));
  EXPECT_TRUE(path_claimed(claims, "/w"));
  EXPECT_FALSE(path_claimed(claims, "/w/apple"));
  EXPECT_FALSE(path_claimed(claims, "/w/ap"));
}

TEST(TaskScan, FixtureRoot) {
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  const fs::path root = tmp.path() / "tasks";
  const fs::path home = tmp.path() / "home";
  env.set("HOME", home.string());
  env.set("JOLV_TASKS_DIR", root.string());
  env.set("JOLV_CAPTURE_DIR", (tmp.path() / "caps").string());
  // Seven directories, two of them checkouts, one named through a file.
  for (int i = 1; i <= 7; ++i) mkdir(tmp.path() / ("d" + std::to_string(i)));
  checkout(tmp.path() / "d5", "main");
  checkout(tmp.path() / "d7", "dev");
  put(home / "src/app/main.rs", "fn main() {}\n");
  std::string spans;
  for (int i = 1; i <= 7; ++i) spans += "`" + (tmp.path() / ("d" + std::to_string(i))).string() + "` ";
  // Every span is a candidate path, and d1 comes up a second time with trailing punctuation that
  // has to be stripped before it is seen as a duplicate.
  put(root / "both/TASK.md", "# Task: 20240305 build\n**Status:** OPEN\n" + spans +
                                 "`~/src/app/main.rs` `" + (tmp.path() / "d1").string() + "/).` `/nowhere`\n"
                                 "Repo github.com/acme/tool, PRs #4, #5\n");
  put(root / "both/SYSTEM.md", "# Task: wrong document\n");
  // A folder without TASK.md can use PROTOCOL.md instead. Its Found field is empty, so the opening
  // date has to come from the title.
  put(root / "proto/PROTOCOL.md", "# Task: 2024-03-05 proto\n- **Found:** \n");
  put(root / "readme/README.md", "# Task: not a task\n");
  put(root / "2024-03-01-fix.md", "name: fix\n");
  put(root / "untitled.md", "nothing here\n");
  put(root / "bad.md", "# Task: \xff\xfe\n");
  put(root / "notes.txt", "# Task: not markdown\n");
  put(root / "opened/TASK.md", "# Task: 20240305 x\n**Opened:** 20240305\nFound: 2023\n");
  fs::create_symlink("/etc/hostname", root / "leak.md");

  auto tasks = scan_tasks(root);
  // The size is asserted because the lines below index the list, which is ordered by slug.
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].slug, "2024-03-01-fix");
  EXPECT_EQ(tasks[0].title, "2024-03-01-fix");
  EXPECT_EQ(tasks[0].opened, "");
  EXPECT_EQ(tasks[0].file, (root / "2024-03-01-fix.md").string());

  const Task& both = tasks[1];
  EXPECT_EQ(both.slug, "both");
  EXPECT_EQ(both.title, "20240305 build");
  EXPECT_EQ(both.opened, "2024-03-05");
  EXPECT_EQ(both.status, "OPEN");
  EXPECT_EQ(both.file, (root / "both/TASK.md").string());
  auto d = [&](int i) { return (tmp.path() / ("d" + std::to_string(i))).string(); };
  // Six paths are kept, checkouts first and the rest in text order. d7 is the seventh path named
  // yet it appears, so the checkouts move forward before the list is cut, and d6 is what drops
  // out.
  EXPECT_EQ(both.paths, (std::vector<std::string>{d(5), d(7), d(1), d(2), d(3), d(4)}));
  EXPECT_EQ(both.repos, std::vector<std::string>{"acme/tool"});
  EXPECT_EQ(both.pr_numbers_only, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_TRUE(both.git.empty() && both.prs.empty() && both.logs.empty() && both.approvals.empty());

  EXPECT_EQ(tasks[2].slug, "opened");
  // A date in the Opened field is kept as written and wins over Found, while the same digits in a
  // title are rewritten with dashes.
  EXPECT_EQ(tasks[2].opened, "20240305");
  EXPECT_EQ(tasks[3].slug, "proto");
  EXPECT_EQ(tasks[3].opened, "2024-03-05");

  // The file span names its directory.
  put(root / "one/TASK.md", "# Task: one\n`~/src/app/main.rs` `/srv/data).`\n");
  auto again = scan_tasks(root);
  // The new task sorts between "both" and "opened" and shifts the later ones, so it is looked up
  // by slug.
  auto it = std::find_if(again.begin(), again.end(), [](const Task& t) { return t.slug == "one"; });
  ASSERT_NE(it, again.end());
  EXPECT_EQ(it->paths, std::vector<std::string>{(home / "src/app").string()});
}

TEST(TaskScan, ReadsAgainWhenTheDocumentChanges) {
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  env.set("JOLV_TASKS_DIR", tmp.path().string());
  put(tmp.path() / "t/TASK.md", "# Task: first\n");
  ASSERT_EQ(scan_tasks(tmp.path()).at(0).title, "first");
  // The new text also has another length, so the change can be noticed even if both writes get the
  // same modification time.
  put(tmp.path() / "t/TASK.md", "# Task: second, longer\n");
  EXPECT_EQ(scan_tasks(tmp.path()).at(0).title, "second, longer");
  EXPECT_TRUE(scan_tasks(tmp.path() / "missing").empty());
}

}  // namespace
}  // namespace quillory::surface
