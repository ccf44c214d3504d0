/*
 * Checks what fetch_one does with a local mirror: finding its folder, fetching, and comparing refs
 * and HEAD from before and after. Most tests build a real upstream and a mirror cloned from it,
 * change the upstream, call fetch_one and read the returned Row. Failures that real git will not
 * give on demand come from a script put first on PATH. That script must be set up after the
 * repositories, so that they are built by the real git.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "queravel/queue/mirror.hpp"
#include "queravel/queue/tests/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace queravel::queue {
namespace {

using namespace queravel::testing;
using namespace std::chrono_literals;

Listing listing(const std::string& name) {
  Listing l;
  l.name = name;
  l.full_name = "orvanel/" + name;
  l.language = "Rust";
  l.pushed_at = "2026-11-20T10:00:00Z";
  l.default_branch = "main";
  return l;
}

// A temporary tree with upstreams under up and mirrors under mirrors, plus the Env that fetch_one
// takes. Progress lines are collected in lines through a callback that holds this, so the object
// must not be copied or moved.
struct Mirrors {
  qy::testing::TempDir tmp;
  Env env;
  std::vector<std::string> lines;
  Mirrors() {
    env.mirror_dir = tmp.path() / "mirrors";
    std::filesystem::create_directories(env.mirror_dir);
    env.progress = [this](std::string_view l) { lines.emplace_back(l); };
  }
  fs::path up(const std::string& name) const { return tmp.path() / "up" / name; }
  // Takes the folder's name on disk, so a mirror ending in .git is asked for with that ending.
  fs::path mirror(const std::string& entry) const { return env.mirror_dir / entry; }
};

// A mirror may be stored as name or name.git. When both exist, the plain name wins.
TEST(Mirror, CandidateNames) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("a"));
  make_mirror(m.up("a"), m.mirror("both"));
  make_mirror(m.up("a"), m.mirror("both.git"));
  make_mirror(m.up("a"), m.mirror("dotgit.git"));
  EXPECT_EQ(fetch_one(listing("both"), false, m.env).mirror, m.mirror("both").string());
  EXPECT_EQ(fetch_one(listing("dotgit"), false, m.env).mirror, m.mirror("dotgit.git").string());

  // Names that would leave the mirror folder find nothing, and no git runs.
  std::filesystem::create_directories(m.tmp.path() / "outside");
  // The folder outside really exists, so ../outside would be found if the name were just joined to
  // the mirror folder. In the same way an empty name or a dot would give the mirror folder itself.
  for (auto name : {"", ".", "..", "../outside", "a/b"}) {
    EXPECT_FALSE(find_mirror(listing(name), m.env)) << name;
  }
}

TEST(Mirror, NoMirrorLeavesOnlyTheListing) {
  Mirrors m;
  FakeFetch never("exit 1");  // would show if git ran at all
  Listing l = listing("absent");
  l.fork = true;
  l.language.reset();
  Row r = fetch_one(l, true, m.env);
  // Comparing with a whole Row shows that nothing beyond the listing's fields was set, neither a
  // fetch nor an error, although a fetch was asked for.
  Row want;
  want.repo = "orvanel/absent";
  want.name = "absent";
  want.fork = true;
  want.pushed_at = "2026-11-20T10:00:00Z";
  want.default_branch = "main";
  EXPECT_EQ(r, want);
}

// A mirror clone copies refs under their own names, so a fetch moves its main and with it HEAD.
// The ref main existed before and is therefore reported as a moved head (2 commits), not as a new
// ref. The feature branch and the tag are new.
TEST(Mirror, FetchMovesHeadAndReportsNewBranchesOnly) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  const std::string before = git(m.up("x"), {"rev-parse", "HEAD"});
  commit(m.up("x"));
  commit(m.up("x"));
  git(m.up("x"), {"branch", "feature"});
  git(m.up("x"), {"tag", "v1"});
  // A remote-tracking ref and a note come along with the mirror's refspec
  // but are not news.
  git(m.up("x"), {"update-ref", "refs/remotes/origin/side", "HEAD"});
  git(m.up("x"), {"update-ref", "refs/notes/commits", "HEAD"});
  const std::string after = git(m.up("x"), {"rev-parse", "HEAD"});

  Row r = fetch_one(listing("x"), true, m.env);
  ASSERT_TRUE(r.fetch);
  EXPECT_EQ(r.fetch->rc, 0);
  EXPECT_EQ(r.fetch->stderr, "");
  EXPECT_GE(r.fetch->seconds, 0.0);
  EXPECT_EQ(r.head, after);
  EXPECT_EQ(r.new_refs, (std::vector<std::string>{"refs/heads/feature", "refs/tags/v1"}));
  ASSERT_TRUE(r.head_moved);
  EXPECT_EQ(r.head_moved->from, before);
  EXPECT_EQ(r.head_moved->to, after);
  EXPECT_EQ(r.head_moved->commits, 2u);

  // A second visit finds nothing new.
  r = fetch_one(listing("x"), true, m.env);
  EXPECT_TRUE(r.new_refs.empty());
  EXPECT_FALSE(r.head_moved);
  EXPECT_EQ(r.head, after);
}

// The upstream is one commit ahead, but without a fetch the row must show the mirror's own, older
// HEAD.
TEST(Mirror, WithoutFetchNothingChangesButHeadIsRead) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  commit(m.up("x"));
  Row r = fetch_one(listing("x"), false, m.env);
  EXPECT_FALSE(r.fetch);
  EXPECT_EQ(r.head, git(m.mirror("x"), {"rev-parse", "HEAD"}));
  EXPECT_TRUE(r.new_refs.empty());
  EXPECT_FALSE(r.head_moved);
}

// Names are sorted by byte, where B comes before a, and then cut at 20: all 12 B names and the
// first 8 of the 13 a names. The a refs are created first, so creation order would give another
// result.
TEST(Mirror, TwentyFiveNewRefsGiveTheTwentySmallest) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  const std::string head = git(m.up("x"), {"rev-parse", "HEAD"});
  std::string batch;
  for (int i = 0; i < 13; ++i) batch += fmt::format("create refs/heads/a{:02} {}\n", i, head);
  for (int i = 0; i < 12; ++i) batch += fmt::format("create refs/heads/B{:02} {}\n", i, head);
  // Creates the 25 refs with a single git call.
  git(m.up("x"), {"update-ref", "--stdin"}, batch);
  Row r = fetch_one(listing("x"), true, m.env);
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back(fmt::format("refs/heads/B{:02}", i));
  for (int i = 0; i < 8; ++i) want.push_back(fmt::format("refs/heads/a{:02}", i));
  EXPECT_EQ(r.new_refs, want);
}

// With no commit there is no HEAD to start from, so its first appearance is not a move. The branch
// shows up as a new ref instead.
TEST(Mirror, EmptyMirrorWhoseHeadAppears) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"), false);
  make_mirror(m.up("x"), m.mirror("x"));
  commit(m.up("x"));
  Row r = fetch_one(listing("x"), true, m.env);
  EXPECT_EQ(r.head, git(m.up("x"), {"rev-parse", "HEAD"}));
  EXPECT_FALSE(r.head_moved);
  EXPECT_EQ(r.new_refs, std::vector<std::string>{"refs/heads/main"});
}

// Commits are counted as those in the new head that the old one lacks. After going back one commit
// there are none, yet the move itself is still reported.
TEST(Mirror, HeadMovedBackwardsCountsNoCommits) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"));
  commit(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  git(m.up("x"), {"reset", "-q", "--hard", "HEAD~1"});
  Row r = fetch_one(listing("x"), true, m.env);
  ASSERT_TRUE(r.head_moved);
  EXPECT_EQ(r.head_moved->commits, 0u);
}

// A folder with the right name is taken as the mirror without checking that it is a repository.
// Git's failure then lands in the fetch fields, and refs() gives an empty set instead of an error.
TEST(Mirror, NotARepository) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  std::filesystem::create_directories(m.mirror("plain"));
  Row r = fetch_one(listing("plain"), true, m.env);
  EXPECT_EQ(r.mirror, m.mirror("plain").string());
  ASSERT_TRUE(r.fetch);
  EXPECT_EQ(r.fetch->rc, 128);
  EXPECT_TRUE(r.fetch->stderr.starts_with("fatal: not a git repository")) << r.fetch->stderr;
  EXPECT_FALSE(r.head);
  EXPECT_TRUE(r.new_refs.empty());
  EXPECT_TRUE(refs(m.mirror("plain"), m.env).empty());
}

// The reported text is stderr, trimmed and cut at 300 characters; stdout is used only when stderr
// has nothing, as in the first case. A fetch killed by a signal has no exit code of its own and is
// reported as 128.
TEST(Mirror, FetchOutcomesThroughAFakeGit) {
  QY_NEEDS_PROGRAM("git");
  struct Case {
    const char* body;
    std::int32_t rc;
    std::string text;
  };
  const std::string long_err(400, 'e');
  const Case cases[] = {
      {"echo 'only on stdout'; exit 0", 0, "only on stdout"},
      {"exit 0", 0, ""},
      {"echo out; echo ' err ' >&2; exit 1", 1, "err"},
      {"printf '%s' \"$(printf 'e%.0s' $(seq 400))\" >&2; exit 1", 1, std::string(300, 'e')},
      {"kill -9 $$", 128, ""},
  };
  for (const auto& c : cases) {
    Mirrors m;
    make_upstream(m.up("x"));
    make_mirror(m.up("x"), m.mirror("x"));
    FakeFetch fake(c.body);
    Row r = fetch_one(listing("x"), true, m.env);
    ASSERT_TRUE(r.fetch) << c.body;
    EXPECT_EQ(r.fetch->rc, c.rc) << c.body;
    EXPECT_EQ(r.fetch->stderr, c.text) << c.body;
    EXPECT_TRUE(r.head) << c.body;  // the readings still ran on the real git
  }
}

TEST(Mirror, AHangingFetchIsKilledAtItsTimeOut) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  // The sleeps are children of the script's shell and inherit its output. Killing just the shell
  // would leave them holding that output open for 30 seconds, so the bound of 10 seconds below
  // checks that they do not delay the return.
  FakeFetch hang("sleep 30 & sleep 30");
  m.env.timeouts.fetch = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  Row r = fetch_one(listing("x"), true, m.env);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(r.fetch);
  // 124 marks a time-out, and the text gives the limit that was set, not the time measured.
  EXPECT_EQ(r.fetch->rc, 124);
  EXPECT_EQ(r.fetch->stderr, "timeout after 1s");
  EXPECT_GE(r.fetch->seconds, 1.0);
  EXPECT_LT(r.fetch->seconds, 5.0);
}

// Git's advice runs over several lines and suggests changing the global config. The row gets one
// fixed line in its place, while git's exit code 128 is kept.
TEST(Mirror, AForeignMirrorGetsOneClearLine) {
  QY_NEEDS_PROGRAM("git");
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  const std::string p = m.mirror("x").string();
  // The message contains single quotes and line breaks, so the script holds it in double quotes.
  FakeFetch fake("printf '%s\\n' \"" + dubious_ownership(p) + "\" >&2; exit 128");
  Row r = fetch_one(listing("x"), true, m.env);
  ASSERT_TRUE(r.fetch);
  EXPECT_EQ(r.fetch->rc, 128);
  EXPECT_EQ(r.fetch->stderr, "git refuses this mirror: it belongs to another user (safe.directory)");
}

// Here the real git refuses, which needs root to give the files away. Both the fetch and the
// reading of HEAD meet the refusal, but the progress output must have one line for the mirror, not
// one per command.
TEST(Mirror, AMirrorOwnedByAnotherUserIsReportedOnce) {
  QY_NEEDS_PROGRAM("git");
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  qy::testing::ScopedEnv env;
  // When run as root, git also accepts repositories owned by the user named in SUDO_UID, which
  // could hide the refusal.
  env.unset("SUDO_UID");
  for (auto& e : std::filesystem::recursive_directory_iterator(m.mirror("x")))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  // The iterator visits what is inside the folder but not the folder itself, so that needs its own
  // call.
  ASSERT_EQ(::lchown(m.mirror("x").c_str(), 65534, 65534), 0);
  Row r = fetch_one(listing("x"), true, m.env);
  ASSERT_TRUE(r.fetch);
  EXPECT_EQ(r.fetch->rc, 128);
  EXPECT_EQ(r.fetch->stderr, "git refuses this mirror: it belongs to another user (safe.directory)");
  EXPECT_FALSE(r.head);
  EXPECT_EQ(m.lines, std::vector<std::string>{"  orvanel/x: git refuses " + m.mirror("x").string() +
                                              " (safe.directory)"});
}

// Halves round up: 1.25 gives 1.3, where rounding to even would give 1.2.
TEST(Mirror, SecondsToOneDecimal) {
  const std::pair<double, double> cases[] = {{1.25, 1.3}, {0.04, 0.0}, {0.05, 0.1}, {120.04, 120.0}, {2.349, 2.3}};
  for (auto [in, want] : cases) EXPECT_DOUBLE_EQ(tenths(in), want) << in;
}

// Of the names that are only in the second set, HEAD, remote-tracking refs and notes are left out.
// Branches, tags and pull request refs stay.
TEST(Mirror, NewRefFilter) {
  const RefSet before = {"refs/heads/main", "refs/tags/old"};
  const RefSet after = {"HEAD",          "refs/heads/main",   "refs/heads/new", "refs/pull/7/head",
                        "refs/tags/old", "refs/remotes/o/x", "refs/notes/c",   "refs/tags/v2"};
  EXPECT_EQ(new_refs(before, after),
            (std::vector<std::string>{"refs/heads/new", "refs/pull/7/head", "refs/tags/v2"}));
  EXPECT_TRUE(new_refs(after, before).empty());  // vanished refs are not news
}

}  // namespace
}  // namespace queravel::queue

namespace queravel::queue {
namespace {

TEST(Mirror, ACutRefListingInventsNoNewRefs) {
  QY_NEEDS_PROGRAM("git");
  // The listing fails before the fetch and passes the cap after it; a cut
  // listing must not count as the mirror's refs.
  Mirrors m;
  make_upstream(m.up("x"));
  make_mirror(m.up("x"), m.mirror("x"));
  const auto mark = m.tmp.path() / "fetched";
  const auto bin = m.tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  // The script keeps its state in the mark file: listing refs fails until a fetch has created it,
  // then prints 200 names. real_git() is worked out here, while PATH is still unchanged;
  // afterwards it would find this script, which would then start itself over and over.
  ASSERT_TRUE(qy::fs::write_atomic(
      bin / "git",
      "#!/bin/sh\ncase \"$*\" in\n"
      "  *for-each-ref*) if [ -f '" + mark.string() + "' ]; then i=0; while [ $i -lt 200 ]; do "
      "echo refs/heads/branch-$i; i=$((i+1)); done; exit 0; else exit 1; fi;;\n"
      "  *fetch*) touch '" + mark.string() + "'; exit 0;;\n"
      "esac\nexec " + real_git() + " \"$@\"\n"));
  ::chmod((bin / "git").c_str(), 0755);
  qy::testing::ScopedEnv path;
  path.set("PATH", path_before(bin));

  // The 200 lines take 4290 bytes (10 of 20, 90 of 21 and 100 of 22), well past this cap.
  m.env.ref_listing_cap = 1024;
  Row r = fetch_one(listing("x"), true, m.env);
  EXPECT_TRUE(r.new_refs.empty());

  // Under the cap the same failed-then-whole pair reports the refs as new,
  // as a failed listing counts as empty.
  std::filesystem::remove(mark);
  // Now the 4290 bytes fit. All 200 names are new against the empty first listing, and the usual
  // limit of 20 applies.
  m.env.ref_listing_cap = 1 << 20;
  r = fetch_one(listing("x"), true, m.env);
  EXPECT_EQ(r.new_refs.size(), 20u);
  EXPECT_EQ(r.new_refs.front(), "refs/heads/branch-0");
}

}  // namespace
}  // namespace queravel::queue
