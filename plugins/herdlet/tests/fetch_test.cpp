// Fork mirrors made with the real git from file:// repositories.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "plugins/herdlet/tests/herdlet_fixture.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"

namespace {

using herdlet_test::FakeReply;
using herdlet_test::Herdlet;
using herdlet_test::zero_ms;
using qy::testing::GitRepo;
namespace kit = qy::plugin::kit;

// git's own stderr lines vary with its version; they read as "…" here.
std::string plain(const std::string& answer) {
  // Matches a complete JSON string, taking a backslash together with the character after it, so an
  // escaped quote inside the message does not end the match early.
  static const std::regex stderr_text(R"("stderr":"(?:[^"\\]|\\.)*")");
  // Only the stderr text and the times are levelled; exit codes, actions and paths are still
  // compared exactly.
  return std::regex_replace(zero_ms(answer), stderr_text, R"("stderr":"…")");
}

std::string err(const std::string& message) { return R"({"ok":false,"error":)" + kit::q(message) + "}"; }

// Sets up a repository with two branches and an inventory that points to it, so clones and fetches
// run for real but without a network. The repository is optional because it can only be made once
// the temporary directory exists.
struct Fetch : Herdlet {
  std::optional<GitRepo> up;
  std::string feature_sha, mirror;

  void SetUp() override {
    Herdlet::SetUp();
    // Checked before the repository is made, as that step already needs git.
    QY_NEEDS_PROGRAM("git");
    up = GitRepo::init(dir.path() / "up");
    up->commit("first", {{"README", "hello\n"}});
    up->branch("feature");
    up->checkout("feature");
    // The feature branch gets a commit that main lacks, so the two have different heads.
    feature_sha = up->commit("on feature", {{"f.txt", "f\n"}});
    // Goes back to main, so that it is the checked-out branch when the repository is cloned.
    up->checkout("main");
    std::string url = "file://" + up->dir().string();
    // Two entries share one address, which gives the concurrency test a mirror of its own. The
    // o/dash entry has an address that git would read as an option.
    herdlet_test::touch(path("corpus/inventory.json"),
                        R"({"forks":[{"full_name":"o/r","clone_url":)" + kit::q(url) +
                            R"(},{"full_name":"o/dash","clone_url":"--upload-pack=touch /tmp/herdlet-owned"},)"
                            R"({"full_name":"o/r2","clone_url":)" + kit::q(url) + "}]}");
    // The mirror's place follows from the fork name: owner as directory, repository name plus .git
    // below it. Nothing exists there yet.
    mirror = path("corpus/mirrors/o/r.git");
  }
  std::string fetch(const std::string& args) { return call("wrangler_fetch", args); }
  // Builds a successful answer. The head and the actions are inserted as raw JSON, so callers pass
  // null or an already quoted sha.
  std::string ok(const std::string& fork, const std::string& m, bool existed, const std::string& head,
                 const std::string& actions) const {
    return R"({"ok":true,"operation":"wrangler_fetch","fork":")" + fork + R"(","clone_url":)" +
           kit::q("file://" + up->dir().string()) + R"(,"mirror":)" + kit::q(m) + R"(,"mirror_existed":)" +
           (existed ? "true" : "false") + R"(,"branch_count":2,"branches":["feature","main"],"head_sha":)" + head +
           R"(,"ms":0,"actions":[)" + actions + "]}";
  }
};

// Walks one mirror through its life: the first call clones, the later ones fetch, and naming a
// branch adds a second fetch and a head_sha.
TEST_F(Fetch, CloneThenFetchThenABranch) {
  EXPECT_EQ(plain(fetch(R"({"fork":"  o/r  ","write":true})")),
            ok("o/r", mirror, false, "null", R"({"action":"clone","exit":0,"stderr":"…"})"));
  // The mirror has no working tree.
  EXPECT_EQ(GitRepo::open(mirror).git({"rev-parse", "--is-bare-repository"}), "true\n");
  EXPECT_EQ(plain(fetch(R"({"fork":"o/r","write":true})")),
            ok("o/r", mirror, true, "null", R"({"action":"fetch","exit":0,"stderr":"…"})"));

  // Moves feature forward after the mirror was made, then leaves main checked out as before.
  std::string newer = [&] {
    up->checkout("feature");
    std::string sha = up->commit("newer", {{"g.txt", "g\n"}});
    up->checkout("main");
    return sha;
  }();
  // Without a changed sha the next check could pass on the mirror's old state.
  ASSERT_NE(newer, feature_sha);
  // The branch name is trimmed like the fork name, and head_sha must be the commit just added.
  EXPECT_EQ(plain(fetch(R"({"fork":"o/r","branch":" feature ","write":true})")),
            ok("o/r", mirror, true, kit::q(up->rev("feature")),
               R"({"action":"fetch","exit":0,"stderr":"…"},{"action":"fetch-branch","branch":"feature","exit":0,"stderr":"…"})"));
  EXPECT_EQ(up->rev("feature"), newer);

  // A branch the fork lacks fails at the branch fetch.
  std::string missing = fetch(R"({"fork":"o/r","branch":"nope","write":true})");
  // Compares only the beginning, since the words after "fatal:" come from git itself.
  EXPECT_EQ(missing.rfind(R"({"ok":false,"error":"git fetch branch nope failed for o/r: fatal: )", 0), 0u) << missing;
}

TEST_F(Fetch, RefusalsBeforeAnyGitRun) {
  // A fake git on PATH records any run.
  bin.add("git", FakeReply().exits(1));
  // Covers names with the wrong number of parts as well as parts that may not be used as a
  // directory or argument.
  const std::string shape = err("fork must be owner/repo");
  const std::string name_one = err(R"(name a fork, e.g. {"fork":"owner/wrangler","write":true})");
  struct Case {
    std::string args, answer;
  };
  // Parts of one or two dots would move the mirror path out of place, and a leading dash could be
  // taken for an option by git. An escaped NUL would cut the name short where C strings are used.
  // A blank, non-string or absent fork gets the other message, with an example. Branch names are
  // trimmed before the test, so the option with spaces around it is refused too.
  const Case cases[] = {
      {R"({"fork":"owner/","write":true})", shape},
      {R"({"fork":"/repo","write":true})", shape},
      {R"({"fork":"owner","write":true})", shape},
      {R"({"fork":"owner/a/b","write":true})", shape},
      {R"({"fork":"../repo","write":true})", shape},
      {R"({"fork":"o/..","write":true})", shape},
      {R"({"fork":"./r","write":true})", shape},
      {R"({"fork":"-o/r","write":true})", shape},
      {R"({"fork":"o/-r","write":true})", shape},
      {R"({"fork":"o\u0000x/r","write":true})", shape},
      {R"({"fork":"   ","write":true})", name_one},
      {R"({"fork":5,"write":true})", name_one},
      {R"({"write":true})", name_one},
      {R"({"fork":"o/r","branch":"-x","write":true})", err("branch -x is not a branch name")},
      {R"({"fork":"o/r","branch":" --upload-pack=x ","write":true})", err("branch --upload-pack=x is not a branch name")},
      {R"({"fork":"o/dash","write":true})", err("fork clone address --upload-pack=touch /tmp/herdlet-owned is not a URL")},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.args), c.answer) << c.args;
  EXPECT_TRUE(bin.calls("git").empty());
  // The refusals also come before any directory is created, so a bad request leaves no trace on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(path("corpus/mirrors")));
}

// For a fork that is not in the inventory the clone address is put together from its name.
TEST_F(Fetch, AnUnlistedForkIsClonedFromGitHubWithoutPrompts) {
  bin.add("git", FakeReply().prints_err("fatal: unable to access\n").exits(128));
  // Git's message is passed on without its final line break.
  EXPECT_EQ(fetch(R"({"fork":"someone/wrangler","write":true})"),
            err("git clone failed for someone/wrangler: fatal: unable to access"));
  auto calls = bin.calls("git");
  // Must hold before the first element is read below.
  ASSERT_EQ(calls.size(), 1u);
  // The double dash ends the options, so neither the address nor the path after it can be read as
  // one.
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"clone", "--bare", "--filter=blob:none", "--no-tags", "--",
                                                        "https://github.com/someone/wrangler.git",
                                                        path("corpus/mirrors/someone/wrangler.git")}));
  // Keeps git from asking for a login on the terminal, where the call would wait for an answer
  // nobody gives.
  EXPECT_EQ(calls[0].getenv("GIT_TERMINAL_PROMPT"), "0");
}

// Two calls for the same new mirror must take turns: one clones, and the other then finds the
// mirror and fetches.
TEST_F(Fetch, TwoFetchesAtOnceBothAnswer) {
  std::string first, second;
  // Each thread writes to its own string, and both are read only after the joins.
  std::thread a([&] { first = fetch(R"({"fork":"o/r2","write":true})"); });
  std::thread b([&] { second = fetch(R"({"fork":"o/r2","write":true})"); });
  a.join();
  b.join();
  std::string m = path("corpus/mirrors/o/r2.git");
  std::string cloned = ok("o/r2", m, false, "null", R"({"action":"clone","exit":0,"stderr":"…"})");
  std::string fetched = ok("o/r2", m, true, "null", R"({"action":"fetch","exit":0,"stderr":"…"})");
  std::vector<std::string> got = {plain(first), plain(second)};
  // Which thread gets there first is not fixed, so both lists are sorted and compared as sets.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {cloned, fetched};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Plays a second user of the mirror by holding its lock file during the call.
TEST_F(Fetch, AMirrorHeldTooLongIsBusy) {
  std::filesystem::create_directories(path("corpus/mirrors/o"));
  int fd = ::open((mirror + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // Such a lock belongs to the opened file, not to the process, so the plugin's own open of the
  // same path conflicts with it even within this test program.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // A short limit, so that the test does not wait long for the busy answer.
  keys["child_timeout_secs"] = "1";
  EXPECT_EQ(fetch(R"({"fork":"o/r","write":true})"), err("mirror " + mirror + " is busy"));
  // Nothing was cloned while the lock was out of reach.
  EXPECT_FALSE(std::filesystem::exists(mirror));
  ::close(fd);
  // Closing the descriptor released the lock. The lock file itself remains and must not hinder the
  // next call.
  EXPECT_EQ(plain(fetch(R"({"fork":"o/r","write":true})")),
            ok("o/r", mirror, false, "null", R"({"action":"clone","exit":0,"stderr":"…"})"));
}

// A link planted at the lock's name: nothing is created where it points,
// and no git runs.
TEST_F(Fetch, ALinkAtTheMirrorLockIsRefused) {
  // The parent directory has to exist before the link can be placed in it.
  std::filesystem::create_directories(path("corpus/mirrors/o"));
  // The target does not exist, so an open that follows the link and may create files would make
  // it; its absence afterwards is the proof.
  const std::string outside = path("outside-made");
  std::filesystem::create_symlink(outside, mirror + ".lock");
  EXPECT_EQ(fetch(R"({"fork":"o/r","write":true})"),
            err("cannot create " + mirror + ".lock: a symbolic link, not followed"));
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The call ended at the lock, before any clone.
  EXPECT_FALSE(std::filesystem::exists(mirror));
}

}  // namespace
