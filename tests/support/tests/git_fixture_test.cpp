/*
 * Exercises the git helper against a real git program: repositories are built in temporary
 * directories, and the results are read back through git and the file system. Commits get a fixed
 * identity and dates that step forward by a minute, so ids can be compared with literal values.
 * The second test works on one upstream repository in order, and when a clone is taken decides
 * which commits it holds. The last test covers the exception raised when a git command fails.
 * Without a git program the tests cannot do their work, hence the check that opens them.
 */
#include "tests/support/git_fixture.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

using namespace qy::testing;
namespace stdfs = std::filesystem;

namespace {

// The ids were made by hand with the git command line from the same files,
// identity and dates (2026-01-01T00:00:00Z and one minute later).
TEST(GitFixture, CommitsAreTheSameOnEveryRun) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto repo = GitRepo::init(tmp.path() / "r");
  // A commit id is a hash over the tree, parent, author, committer, dates and message. A change to
  // any of these in the fixture changes this id, and the next one too, since the second commit
  // names the first as its parent.
  EXPECT_EQ(repo.commit("first", {{"README", "hello\n"}}), "528ea8b5ee5a8d755eb5f079b0256b4bd2b84ee9");
  EXPECT_EQ(repo.commit("second", {{"src/a.c", "int x;\n"}}), "920f373d72077ef28e00e201ca0ef3d79a39a1c9");
  EXPECT_EQ(repo.git({"log", "--format=%an <%ae> %aI %cI %s"}),
            "Quillory Test <test@example.invalid> 2026-01-01T00:01:00+00:00 2026-01-01T00:01:00+00:00 second\n"
            "Quillory Test <test@example.invalid> 2026-01-01T00:00:00+00:00 2026-01-01T00:00:00+00:00 first\n");
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  // A removal and a date of the caller's.
  repo.commit("drop", {{"README", std::nullopt}}, 1800000000);
  // A file mapped to nullopt is deleted from the working tree as part of the commit.
  EXPECT_FALSE(stdfs::exists(repo.dir() / "README"));
  EXPECT_EQ(repo.git({"log", "-1", "--format=%at %ct"}), "1800000000 1800000000\n");
}

TEST(GitFixture, ClonesWorktreesTagsAndPackedRefs) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto up = GitRepo::init(tmp.path() / "up");
  const std::string first = up.commit("first");
  up.branch("feature");
  up.tag("v1");
  up.tag("v1-notes", "release one");
  auto bare = up.clone_bare(tmp.path() / "bare.git");
  auto mirror = up.clone_mirror(tmp.path() / "mirror.git");
  const std::string second = up.commit("second");
  EXPECT_NE(first, second);
  EXPECT_TRUE(stdfs::exists(tmp.path() / "bare.git/HEAD"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "bare.git/.git"));
  // The bare clone was taken before the second commit and has not fetched, so its main stays at
  // the first.
  EXPECT_EQ(bare.rev("main"), first);
  // A mirror copies refs under their own names, so the branches appear as refs/heads and not as
  // remote-tracking refs. for-each-ref sorts by name, which fixes the order expected here.
  EXPECT_EQ(mirror.git({"for-each-ref", "--format=%(refname)"}),
            "refs/heads/feature\nrefs/heads/main\nrefs/tags/v1\nrefs/tags/v1-notes\n");
  EXPECT_EQ(up.git({"cat-file", "-t", "v1-notes"}), "tag\n");
  // The annotated tag is an object of its own, yet rev gives the commit it points to.
  EXPECT_EQ(up.rev("v1-notes"), first);

  // The mirror fetches the one new commit.
  mirror.git({"fetch", "-q", "origin"});
  // The mirror's refspec maps refs onto themselves, so a plain fetch moves its main directly.
  EXPECT_EQ(mirror.rev("main"), second);

  auto wt = up.add_worktree(tmp.path() / "wt", "topic");
  EXPECT_TRUE(stdfs::is_regular_file(tmp.path() / "wt/.git"));  // a worktree's pointer file
  const std::string third = wt.commit("on topic", {{"t.txt", "t\n"}});
  EXPECT_EQ(up.rev("topic"), third);
  EXPECT_EQ(wt.git({"log", "-1", "--format=%cI"}), "2026-01-01T00:02:00+00:00\n");  // goes on from up's dates

  auto copy = up.clone(tmp.path() / "copy");
  // An ordinary clone, in contrast, keeps upstream branches under origin/.
  EXPECT_EQ(copy.rev("origin/main"), second);

  // The loose file must exist before packing, or its absence afterwards would prove nothing.
  EXPECT_TRUE(stdfs::exists(up.dir() / ".git/refs/heads/feature"));
  up.pack_refs();
  EXPECT_FALSE(stdfs::exists(up.dir() / ".git/refs/heads/feature"));
  const std::string packed = slurp(up.dir() / ".git/packed-refs");
  EXPECT_NE(packed.find(first + " refs/heads/feature\n"), std::string::npos) << packed;
  // The branch still resolves, now from packed-refs.
  EXPECT_EQ(up.rev("feature"), first);
}

TEST(GitFixture, FailuresCarryGitsMessage) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto repo = GitRepo::init(tmp.path() / "r", {.bare = false, .branch = "trunk"});
  repo.commit("c");
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "trunk\n");
  try {
    repo.checkout("no-such-branch");
    FAIL() << "checkout of a missing branch succeeded";
  } catch (const std::runtime_error& e) {
    // The message joins the subcommand, the exit status and git's own error text.
    EXPECT_NE(std::string(e.what()).find("git checkout failed (exit status 1): error: pathspec 'no-such-branch'"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
