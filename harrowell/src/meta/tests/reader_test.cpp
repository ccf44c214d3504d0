// read_meta_with over real git fixtures with fixed dates and fixed file
// times, plus the planted-file cases.
#include "harrowell/src/meta/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "harrowell/src/meta/git.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace harrowell::meta;
namespace stdfs = std::filesystem;
using qy::testing::GitRepo;
using qy::testing::put;
using qy::testing::TempDir;

constexpr const char* kDate = "2026-01-01T00:00:00+00:00";

// Sets access and modification time. With AT_SYMLINK_NOFOLLOW a symbolic link would get the time
// itself, not its target. The function returns void because ASSERT_EQ needs that, and a failure
// leaves only this helper, not the calling fixture.
void touch(const stdfs::path& p, std::int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Records are compared as JSON text, which makes a mismatch readable but leaves out the README's
// modified time; the fixture loop checks that separately.
std::string dump(const Meta& m) { return qy::json::dump(m.to_json()); }

// A checkout whose HEAD, branch ref and README carry the times 1000, 2000
// and 3000, so the stamp is "1000-2000-0-3000".
GitRepo checkout(const stdfs::path& dir, const GitRepo::Files& files) {
  auto repo = GitRepo::init(dir);
  // The commit writes the branch ref, so the times are set after it. Rows with a README set its
  // time themselves.
  repo.commit("first", files);
  touch(dir / ".git/HEAD", 1000);
  touch(dir / ".git/refs/heads/main", 2000);
  return repo;
}

// The record of a plain checkout without a README. The stamp joins the times of HEAD, the loose
// branch ref, packed-refs and the README, with 0 for a file that is absent. Rows start from this
// and change what their fixture changes.
Meta expected_checkout(const GitRepo& repo) {
  Meta m;
  m.dir = repo.dir().string();
  m.git_dir = (repo.dir() / ".git").string();
  m.branch = "main";
  m.sha = repo.rev().substr(0, 12);
  m.commit = Commit{repo.rev(), kDate, "first", GitRepo::kName};
  m.branches = 1;
  m.stamp = "1000-2000-0-0";
  return m;
}

// The fixed 3000 must match the touch in each row. The path is the name found in the directory,
// even when that is a link.
Readme readme(const stdfs::path& dir, std::string file, std::string title, std::string excerpt,
              std::uint64_t bytes) {
  return Readme{file, (dir / file).string(), std::move(title), std::move(excerpt), bytes, 3000};
}

struct Row {
  const char* name;
  // Builds the fixture under tmp, returns the directory to read and the
  // record expected of it.
  std::function<std::pair<stdfs::path, Meta>(const stdfs::path& tmp)> make;
  bool commit_for_bare = false;
};

TEST(HarrowellMetaReader, Fixtures) {
  QY_NEEDS_PROGRAM("git");
  // The heading and blank line take 7 bytes and the final newline 1, so 299,992 letters make
  // exactly 300,000.
  const std::string big = "# Big\n\n" + std::string(299992, 'w') + "\n";  // 300,000 bytes
  std::vector<Row> rows = {
      {"checkout with a README",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {{"README.md", "# Hello *there*\n\nSome words here.\nMore [words](x).\n\nLater\n"}});
         touch(repo.dir() / "README.md", 3000);
         Meta m = expected_checkout(repo);
         // Emphasis and link marks are stripped, the two lines of the first paragraph are joined
         // by a space, and the final dot is trimmed. "Later" belongs to the next paragraph and is
         // left out.
         m.readme = readme(repo.dir(), "README.md", "Hello there", "Some words here. More words", 58);
         m.stamp = "1000-2000-0-3000";
         return std::pair{repo.dir(), m};
       }},
      {"bare mirror: no README, no commit",
       [](const stdfs::path& tmp) {
         auto up = GitRepo::init(tmp / "up");
         up.commit("first", {{"README.md", "x\n"}});
         up.tag("v1");
         auto mirror = up.clone_mirror(tmp / "m.git");
         touch(mirror.dir() / "HEAD", 1000);
         // A fresh mirror keeps its refs in packed-refs and has no loose branch file, so the
         // second stamp field is 0 and the third 4000.
         touch(mirror.dir() / "packed-refs", 4000);
         Meta m;
         m.dir = mirror.dir().string();
         m.git_dir = mirror.dir().string();
         m.branch = "main";
         m.sha = up.rev().substr(0, 12);
         m.branches = 1;
         m.tags = 1;
         m.remotes = {{"origin", (tmp / "up").string()}};
         m.stamp = "1000-0-4000-0";
         return std::pair{mirror.dir(), m};
       }},
      {"bare mirror with commit_for_bare",
       [](const stdfs::path& tmp) {
         auto up = GitRepo::init(tmp / "up");
         up.commit("first");
         auto bare = up.clone_bare(tmp / "b.git");
         touch(bare.dir() / "HEAD", 1000);
         touch(bare.dir() / "packed-refs", 4000);
         Meta m;
         m.dir = bare.dir().string();
         m.git_dir = bare.dir().string();
         m.branch = "main";
         m.sha = up.rev().substr(0, 12);
         // The same kind of repository as in the row before, but here the flag asks for the
         // commit, so it is expected.
         m.commit = Commit{up.rev(), kDate, "first", GitRepo::kName};
         m.branches = 1;
         m.remotes = {{"origin", (tmp / "up").string()}};
         m.stamp = "1000-0-4000-0";
         return std::pair{bare.dir(), m};
       },
       true},
      {"linked worktree with relative gitdir and commondir",
       [](const stdfs::path& tmp) {
         auto up = checkout(tmp / "up", {{"a", "1\n"}});
         auto wt = up.add_worktree(tmp / "wt", "feature");
         // The pointer is replaced by a relative one, which must be resolved against the
         // worktree's directory and not the current one.
         put(wt.dir() / ".git", "gitdir: ../up/.git/worktrees/wt\n");
         auto own = tmp / "up/.git/worktrees/wt";
         // Confirms that git itself wrote a relative commondir, since the row would otherwise not
         // test resolving one.
         EXPECT_EQ(qy::testing::slurp(own / "commondir"), "../..\n");
         // HEAD is the worktree's own, while the branch ref lives in the common directory, so the
         // stamp draws on both.
         touch(own / "HEAD", 1000);
         touch(tmp / "up/.git/refs/heads/feature", 2000);
         Meta m;
         m.dir = wt.dir().string();
         // The expected path keeps its ".." part: the pointer is joined to the directory, not
         // normalised.
         m.git_dir = (wt.dir() / "../up/.git/worktrees/wt").string();
         m.branch = "feature";
         m.sha = up.rev().substr(0, 12);
         m.commit = Commit{up.rev(), kDate, "first", GitRepo::kName};
         // main and feature both count, because refs are read from the common directory.
         m.branches = 2;
         m.stamp = "1000-2000-0-0";
         return std::pair{wt.dir(), m};
       }},
      {"packed-only ref",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         // Packing removes the loose branch file, so sha and branch count must come from
         // packed-refs and the second stamp field falls to 0.
         repo.pack_refs();
         touch(repo.dir() / ".git/HEAD", 1000);
         touch(repo.dir() / ".git/packed-refs", 4000);
         Meta m = expected_checkout(repo);
         m.stamp = "1000-0-4000-0";
         return std::pair{repo.dir(), m};
       }},
      {"loose and packed counted twice",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         repo.tag("v1");
         repo.pack_refs();
         // Packing removed the loose files; writing them back leaves each ref in both places. The
         // counts add loose and packed entries without matching names, hence 2 and 2 for one
         // branch and one tag.
         put(repo.dir() / ".git/refs/heads/main", repo.rev() + "\n");
         put(repo.dir() / ".git/refs/tags/v1", repo.rev() + "\n");
         touch(repo.dir() / ".git/HEAD", 1000);
         touch(repo.dir() / ".git/refs/heads/main", 2000);
         touch(repo.dir() / ".git/packed-refs", 4000);
         Meta m = expected_checkout(repo);
         m.branches = 2;
         m.tags = 2;
         m.stamp = "1000-2000-4000-0";
         return std::pair{repo.dir(), m};
       }},
      {"ref: refs/remotes/x",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         Meta m = expected_checkout(repo);
         put(repo.dir() / ".git/packed-refs", "# pack-refs with: peeled\n" + repo.rev() + " refs/remotes/x\n");
         put(repo.dir() / ".git/HEAD", "ref: refs/remotes/x\n");
         touch(repo.dir() / ".git/HEAD", 1000);
         touch(repo.dir() / ".git/packed-refs", 4000);
         // Only refs under refs/heads/ are shortened to a branch name; others keep the full ref.
         // The sha comes from the packed line, which does not add to the branch count, so that
         // stays at 1 for the loose main.
         m.branch = "refs/remotes/x";
         m.stamp = "1000-0-4000-0";
         return std::pair{repo.dir(), m};
       }},
      {"detached HEAD",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         put(repo.dir() / ".git/HEAD", repo.rev() + "\n");
         touch(repo.dir() / ".git/HEAD", 1000);
         Meta m = expected_checkout(repo);
         m.branch.reset();
         m.detached = true;
         // With no ref to follow, the ref and packed-refs times are left out altogether, leaving
         // just HEAD and README.
         m.stamp = "1000-0";
         return std::pair{repo.dir(), m};
       }},
      {"remotes: two urls, a url before any section, quoted names, userinfo",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         Meta m = expected_checkout(repo);
         m.commit.reset();  // git refuses a config with a url outside any section
         std::string config = qy::testing::slurp(repo.dir() / ".git/config");
         // Covers the config rules in one file: a url outside a remote section is ignored, the
         // first of two urls wins, and a remote with an empty url is dropped. Extra blanks and
         // carriage returns are trimmed, and the user and password are removed.
         put(repo.dir() / ".git/config", "url = https://before/any\n" + config +
                                             "[remote \"origin\"]\n\turl = https://u:t@h/r\n\turl = https://second/\n"
                                             "[remote  \"up\" ]\r\n\tfetch = x\r\n\turl =  https://up/  \r\n"
                                             "[core]\n\turl = https://core/\n[remote \"empty\"]\n\turl =\n");
         m.remotes = {{"origin", "https://h/r"}, {"up", "https://up/"}};
         return std::pair{repo.dir(), m};
       }},
      {"README.md against readme.md",
       [](const stdfs::path& tmp) {
         // Needs a file system that tells case apart, as both names must exist at once.
         auto repo = checkout(tmp / "r", {{"README.md", "Upper\n"}, {"readme.md", "lower\n"}});
         touch(repo.dir() / "README.md", 3000);
         Meta m = expected_checkout(repo);
         // The only text line becomes the title, so nothing is left for the excerpt.
         m.readme = readme(repo.dir(), "README.md", "Upper", "", 6);
         m.stamp = "1000-2000-0-3000";
         return std::pair{repo.dir(), m};
       }},
      {"a code block first",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {{"README.rst", "```sh\nmake all\n```\nReal title\nthe excerpt\n~~~\nx\n"}});
         touch(repo.dir() / "README.rst", 3000);
         Meta m = expected_checkout(repo);
         // The fenced block is skipped, the first line after it serves as title without being a
         // heading, and the second fence ends the excerpt even though it is never closed.
         m.readme = readme(repo.dir(), "README.rst", "Real title", "the excerpt", 48);
         m.stamp = "1000-2000-0-3000";
         return std::pair{repo.dir(), m};
       }},
      {"no text line",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {{"README", "![logo](a.png)\n\n<br>\n"}});
         touch(repo.dir() / "README", 3000);
         Meta m = expected_checkout(repo);
         // An image and a bare tag strip to nothing, so the title falls back to the file name.
         m.readme = readme(repo.dir(), "README", "README", "", 21);
         m.stamp = "1000-2000-0-3000";
         return std::pair{repo.dir(), m};
       }},
      {"a 300,000-byte README",
       [&big](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         // Written without a commit: the README is taken from the working tree.
         put(repo.dir() / "README.md", big);
         touch(repo.dir() / "README.md", 3000);
         Meta m = expected_checkout(repo);
         // The excerpt stops at 320 characters and gets a space and an ellipsis, while the byte
         // count still gives the full file size.
         m.readme = readme(repo.dir(), "README.md", "Big", std::string(320, 'w') + " \xE2\x80\xA6", 300000);
         m.stamp = "1000-2000-0-3000";
         return std::pair{repo.dir(), m};
       }},
      {"README linked outside the tree is no README",
       [](const stdfs::path& tmp) {
         put(tmp / "secret.txt", "PRIVATE KEY\n");
         auto repo = checkout(tmp / "r", {});
         // The link leads out of the checkout, so the record must equal one without a README,
         // including the 0 at the end of the stamp.
         stdfs::create_symlink(tmp / "secret.txt", repo.dir() / "README.md");
         return std::pair{repo.dir(), expected_checkout(repo)};
       }},
      {"README linked inside the tree is taken",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {{"docs/README.md", "Inside\n"}});
         stdfs::create_symlink("docs/README.md", repo.dir() / "README.md");
         // The time is set on the target, so the 3000 in the stamp shows that the link was
         // followed, while file and path keep the link's name.
         touch(repo.dir() / "docs/README.md", 3000);
         Meta m = expected_checkout(repo);
         m.readme = readme(repo.dir(), "README.md", "Inside", "", 7);
         m.stamp = "1000-2000-0-3000";
         return std::pair{repo.dir(), m};
       }},
      {"ref: ../x gives no sha",
       [](const stdfs::path& tmp) {
         auto repo = checkout(tmp / "r", {});
         Meta m = expected_checkout(repo);
         // Seen from .git, "../x" is this file, and it holds 40 hex digits. A reader that followed
         // the ref would report them as the sha.
         put(repo.dir() / "x", "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef\n");
         put(repo.dir() / ".git/HEAD", "ref: ../x\n");
         touch(repo.dir() / ".git/HEAD", 1000);
         m.branch = "../x";
         m.sha.reset();
         m.commit.reset();  // git itself refuses such a HEAD
         // HEAD still names a ref, even if one that is not followed, so all four fields are
         // present, unlike for a detached HEAD.
         m.stamp = "1000-0-0-0";
         return std::pair{repo.dir(), m};
       }},
      {"missing directory",
       [](const stdfs::path& tmp) {
         Meta m;
         m.dir = (tmp / "nope").string();
         // The record holds only the directory and the error; git_dir stays null and the stamp
         // empty.
         m.error = "path is gone (No such file or directory (os error 2))";
         return std::pair{tmp / "nope", m};
       }},
      {"plain directory",
       [](const stdfs::path& tmp) {
         stdfs::create_directories(tmp / "plain");
         Meta m;
         m.dir = (tmp / "plain").string();
         m.error = "not a git checkout or bare repo";
         return std::pair{tmp / "plain", m};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, so fixtures may reuse names such as "r".
    TempDir tmp;
    std::pair<stdfs::path, Meta> made;
    try {
      made = row.make(tmp.path());
    } catch (const std::exception& e) {
      // A fixture that throws fails its own row, and the remaining rows still run.
      ADD_FAILURE() << "fixture: " << e.what();
      continue;
    }
    auto& [dir, want] = made;
    Meta got = read_meta_with(dir, row.commit_for_bare);
    EXPECT_EQ(dump(got), dump(want)) << row.name;
    if (want.readme) EXPECT_EQ(got.readme->modified, 3000u) << row.name;
  }
}

TEST(HarrowellMetaReader, FifoHeadDoesNotBlock) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto repo = GitRepo::init(tmp.path() / "r");
  repo.commit("first");
  auto head = repo.dir() / ".git/HEAD";
  stdfs::remove(head);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open of HEAD would hang.
  ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
  auto t0 = std::chrono::steady_clock::now();
  Meta m = read_meta_with(repo.dir(), false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The git directory is still found, because locating it does not depend on reading HEAD.
  EXPECT_EQ(m.git_dir, (repo.dir() / ".git").string());
  EXPECT_FALSE(m.sha);
  EXPECT_FALSE(m.branch);
  EXPECT_FALSE(m.commit);

  // A FIFO as packed-refs or config holds neither the reader nor git.
  auto other = GitRepo::init(tmp.path() / "o");
  other.commit("first");
  ASSERT_EQ(::mkfifo((other.dir() / ".git/packed-refs").c_str(), 0600), 0);
  t0 = std::chrono::steady_clock::now();
  Meta o = read_meta_with(other.dir(), false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The loose main is still counted although packed-refs yields nothing.
  EXPECT_EQ(o.branches, 1u);
  EXPECT_FALSE(o.commit);
}

TEST(HarrowellMetaReader, GitLocating) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto repo = GitRepo::init(tmp.path() / "r");
  repo.commit("first");
  auto bare = repo.clone_bare(tmp.path() / "b.git");
  for (const char* d : {"f", "g", "h"}) stdfs::create_directories(tmp.path() / d);
  // Three pointer files: an absolute target, an empty one, and one without the "gitdir:" prefix.
  // Only the first gives a directory, and it is returned although nothing exists there.
  put(tmp.path() / "f/.git", "gitdir: /abs/where\n");
  put(tmp.path() / "g/.git", "gitdir:\n");
  put(tmp.path() / "h/.git", "nonsense\n");
  EXPECT_EQ(git_dir(repo.dir()), repo.dir() / ".git");
  EXPECT_EQ(git_dir(bare.dir()), bare.dir());
  EXPECT_EQ(git_dir(tmp.path() / "f"), stdfs::path("/abs/where"));
  EXPECT_EQ(git_dir(tmp.path() / "g"), std::nullopt);
  EXPECT_EQ(git_dir(tmp.path() / "h"), std::nullopt);
  EXPECT_TRUE(is_bare(bare.dir()));
  EXPECT_FALSE(is_bare(repo.dir()));
  // An ordinary repository has no commondir file, so its git directory is its own common
  // directory.
  EXPECT_EQ(common_dir(repo.dir() / ".git"), repo.dir() / ".git");
  auto c = commit_of(repo.dir());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Commit{repo.rev(), kDate, "first", GitRepo::kName}));
  // The pointer of f leads nowhere, so asking for the commit gives none instead of failing.
  EXPECT_EQ(commit_of(tmp.path() / "f"), std::nullopt);
  EXPECT_EQ(mtime(tmp.path() / "none"), std::nullopt);
}

}  // namespace
