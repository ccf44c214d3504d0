// Capture bundles and loose recordings; git references and repo pairs.
#include <gtest/gtest.h>

#include "server/work/bundles.hpp"
#include "server/work/git_refs.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::surface {
namespace {

using testing::checkout;
using testing::mkdir;
using testing::put;
namespace fs = std::filesystem;

// Checks how capture directories are scanned and how git metadata is read from plain files. The
// bundle tests build a directory of near-miss names and damaged contents, scan it once and compare
// the result. The git tests write HEAD, .git and commondir files by hand, so no git command has to
// run.
TEST(Bundles, FixtureCaptureDirectory) {
  qy::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  // Only the first two count as recordings, both with the slug fix-login. The next two lack a
  // usable slug followed by a stamp, and capture-1 is a plain file, so it is no bundle.
  for (const char* f : {"capture-task-fix-login-_20240305T1010.cast", "capture-task-fix-login-1709650000.cast",
                        "capture-task-fix.cast", "capture-task--x.cast", "notes.cast", "capture-1"})
    put(dir / f, "x");
  // As a directory this is listed as a bundle, despite the recording-like name.
  mkdir(dir / "capture-task-x.cast");
  mkdir(dir / "capture-");
  mkdir(dir / "ops-capture-2024");
  // Lacks the hyphen before "capture" and is left out, while ops-capture-2024 is listed.
  mkdir(dir / "opscapture-1");
  // Session s:1 has no branch and is dropped from the sessions. Both s:1 and s:2 lack a path, yet
  // the expected paths hold a single empty string.
  put(dir / "capture-20240101/context/sessions.json",
      R"({"captured_at":"2024-01-01 10:00","extra":1,"sessions":[)"
      R"({"target":"s:1","agent":"claude"},)"
      R"({"target":"s:2","branch":"feat","agent":"a"},)"
      R"({"target":"s:3","path":"/w/app","branch":"main"}]})");
  // "# 7" fails for its space and the eleven-digit number is rejected, but #8 is kept with an
  // empty branch.
  put(dir / "capture-20240101/context/a.prs.txt", "#7 feat First title\r\n# 7 x\n#99999999999 b\n#8\n");
  // Number 7 was already read from a.prs.txt, and the first one wins. The #9 line shows that outer
  // and inner spaces are trimmed.
  put(dir / "capture-20240101/context/b.prs.txt", "#7 other Second\n  #9 fix  Trimmed title  \n");
  put(dir / "capture-20240101/context/c.txt", "#10 not a pr list\n");
  // The repeated captured_at key makes the whole file unusable, so the bundle is still listed but
  // has an empty time.
  put(dir / "capture-20240301/context/sessions.json", R"({"captured_at":"a","captured_at":"b","sessions":[]})");

  auto scan = scan_bundles(dir);
  std::vector<std::string> names;
  for (const auto& b : scan.bundles) names.push_back(b.name);
  // Bundles come in descending name order, which fixes the indexes 2 and 3 used below.
  EXPECT_EQ(names, (std::vector<std::string>{"ops-capture-2024", "capture-task-x.cast", "capture-20240301",
                                             "capture-20240101", "capture-"}));
  std::vector<std::string> casts;
  for (const auto& c : scan.casts) casts.push_back(c.slug + " " + c.path.filename().string());
  EXPECT_EQ(casts, (std::vector<std::string>{"fix-login capture-task-fix-login-1709650000.cast",
                                             "fix-login capture-task-fix-login-_20240305T1010.cast"}));
  const Bundle& old = scan.bundles[3];
  EXPECT_EQ(old.captured_at, "2024-01-01 10:00");
  ASSERT_EQ(old.sessions.size(), 2u);
  EXPECT_EQ(old.sessions[0].target, "s:2");
  EXPECT_EQ(old.paths, (std::vector<std::string>{"", "/w/app"}));
  ASSERT_EQ(old.prs.size(), 3u);
  EXPECT_EQ(old.prs[0].branch, "feat");
  EXPECT_EQ(old.prs[0].title, "First title");
  EXPECT_EQ(old.prs[1].number, 8u);
  EXPECT_EQ(old.prs[1].branch, "");
  EXPECT_EQ(old.prs[2].title, "Trimmed title");
  EXPECT_EQ(scan.bundles[2].captured_at, "");
  EXPECT_TRUE(scan.bundles[2].sessions.empty());
  // A missing directory gives an empty scan, not an error.
  EXPECT_TRUE(scan_bundles(dir / "missing").bundles.empty());
}

TEST(Bundles, CaptureDirectoryFromTheEnvironment) {
  qy::testing::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("JOLV_CAPTURE_DIR", "~/caps");
  EXPECT_EQ(capture_dir().string(), "/home/u/caps");
  // A value of only spaces counts as unset, so the default below HOME applies.
  env.set("JOLV_CAPTURE_DIR", "  ");
  EXPECT_EQ(capture_dir().string(), "/home/u/projects/tmux/logs");
}

TEST(GitRefs, HeadsWorktreesAndMissingDirectories) {
  qy::testing::TempDir tmp;
  const fs::path t = tmp.path();
  // No value means that HEAD was not understood, whereas an empty string is a branch reference
  // with nothing after the prefix. A detached commit shows its first seven digits, so the six
  // digits of 9fceb0 are too few.
  struct Head {
    std::string text;
    std::optional<std::string> want;
  } heads[] = {
      {"ref: refs/heads/feature/login\n", "feature/login"},
      {"ref: refs/remotes/origin/main", std::nullopt},
      {"9fceb02d0ae598e95dc970b74767f19372d61af8\n", "detached@9fceb02"},
      {"9fceb0", std::nullopt},
      {"not-hex-at-all", std::nullopt},
      {"ref: refs/heads/", ""},
  };
  for (const auto& h : heads) {
    put(t / "g/HEAD", h.text);
    EXPECT_EQ(read_head(t / "g"), h.want) << h.text;
  }
  // A linked worktree and its main checkout.
  checkout(t / "r", "main");
  put(t / "r/.git/worktrees/wt1/HEAD", "ref: refs/heads/wt-branch\n");
  // Taken from r/.git/worktrees/wt1, the path ../.. leads to r/.git, whose parent r is the main
  // checkout.
  put(t / "r/.git/worktrees/wt1/commondir", "../..\n");
  put(t / "w/wt1/.git", "gitdir: " + (t / "r/.git/worktrees/wt1").string() + "\n");
  GitRef wt = git_ref((t / "w/wt1").string());
  EXPECT_EQ(wt.branch, "wt-branch");
  // The expected path is canonical because the temporary directory may itself be reached through a
  // symlink.
  EXPECT_EQ(wt.worktree_of, fs::canonical(t / "r").string());
  EXPECT_TRUE(wt.exists);
  GitRef main = git_ref((t / "r").string());
  EXPECT_EQ(main.branch, "main");
  EXPECT_EQ(main.worktree_of, "");
  // "gitdir:" alone reads HEAD from the folder itself; anything else gives nothing.
  put(t / "bare/.git", "gitdir:");
  put(t / "bare/HEAD", "ref: refs/heads/self\n");
  EXPECT_EQ(git_ref((t / "bare").string()).branch, "self");
  put(t / "junk/.git", "something else");
  GitRef junk = git_ref((t / "junk").string());
  // The folder exists even though its .git file is useless, so only the branch and worktree fields
  // stay empty.
  EXPECT_TRUE(junk.exists);
  EXPECT_EQ(junk.branch, "");
  EXPECT_EQ(junk.worktree_of, "");
  GitRef gone = git_ref((t / "gone").string());
  EXPECT_FALSE(gone.exists);
  EXPECT_EQ(gone.path, (t / "gone").string());
  qy::testing::ScopedEnv env;
  env.set("HOME", t.string());
  EXPECT_EQ(git_ref("~/r").path, (t / "r").string());
  EXPECT_TRUE(looks_like_checkout("~/r"));
  EXPECT_FALSE(looks_like_checkout("~/gone"));
}

TEST(GitRefs, RepoPairs) {
  // The pair is the last two path segments, once outer spaces, a trailing slash and every repeated
  // .git suffix are gone. The colon in git@host:acme also ends the host part.
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"git@host:acme/tool.git", "acme/tool"},
      {"https://host/acme/tool/", "acme/tool"},
      {"ssh://git@host:22/acme/tool.git", "acme/tool"},
      {"https://host/acme/tool.git.git", "acme/tool"},
      {" acme/tool ", "acme/tool"},
      {"tool", std::nullopt},
      {"https://host/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_pair(c.url), c.want) << c.url;
  // An absolute second path replaces the base instead of being appended to it.
  EXPECT_EQ(join_from("/base", "/abs").string(), "/abs");
  EXPECT_EQ(join_from("/base", "rel").string(), "/base/rel");
}

}  // namespace
}  // namespace quillory::surface
