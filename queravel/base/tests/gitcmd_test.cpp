/*
 * Checks how gitcmd::run starts git, feeds it input and turns its end into an Out with stdout,
 * stderr and an exit code. Most tests use FakeGit, a shell script named git placed first on PATH,
 * so that exit code, signal, output size and run time are under the test's control. The program is
 * found through PATH at each run, so the fake has to stay alive while run is called.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/fs/fs.hpp"
#include "queravel/base/gitcmd.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace queravel::gitcmd {
namespace {

using namespace std::chrono_literals;

// A fake `git` first on PATH, running the given shell body.
class FakeGit {
 public:
  // The system folders stay on PATH because the script bodies call programs such as head, tr and
  // sleep.
  explicit FakeGit(const std::string& body) {
    const auto p = dir_.path() / "git";
    EXPECT_TRUE(qy::fs::write_atomic(p, "#!/bin/sh\n" + body + "\n"));
    ::chmod(p.c_str(), 0755);
    env_.set("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Members are destroyed in reverse order, so env_ goes before the folder that holds the script.
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
};

TEST(GitCmd, RealGitAnswersTrimmed) {
  QY_NEEDS_PROGRAM("git");
  qy::testing::TempDir d;
  Out o = run({"init", "-q", "--bare", (d.path() / "m.git").string()}, std::nullopt, 60s);
  EXPECT_EQ(o.code, 0) << o.stderr;
  o = run({"rev-parse", "--is-bare-repository"}, d.path() / "m.git", 60s);
  EXPECT_EQ(o.code, 0) << o.stderr;
  EXPECT_EQ(o.stdout, "true");
}

TEST(GitCmd, ArgumentsAndDirectoryReachGitUnchanged) {
  FakeGit git("for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
  // The directory travels as a -C argument ahead of the others, and "$(x)" arrives as plain text
  // because no shell reads the arguments.
  Out o = run({"log", "a b", "$(x)"}, std::filesystem::path("/some dir"), 5s);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.stdout, "[-C][/some dir][log][a b][$(x)]");
}

TEST(GitCmd, NoPromptAndNoTerminalInput) {
  // Without input the child sees end of file at once, so read fails instead of waiting for a
  // terminal.
  FakeGit git("echo \"prompt=$GIT_TERMINAL_PROMPT\"; if read x; then echo got; else echo eof; fi");
  Out o = run({"fetch"}, std::nullopt, 5s);
  EXPECT_EQ(o.stdout, "prompt=0\neof");
  o = run({"x"}, std::nullopt, 5s, std::string("line\n"));
  EXPECT_EQ(o.stdout, "prompt=0\ngot");
}

TEST(GitCmd, Outcomes) {
  struct Case {
    const char* body;
    std::int32_t code;
    const char* out;
    const char* err;
  };
  // Only the outer whitespace is trimmed. Death by a signal gives 128 whatever the signal number,
  // and the output so far is kept. The byte 0xFF is not valid UTF-8 and becomes U+FFFD, three
  // bytes long.
  const Case cases[] = {
      {"printf '\\n\\n  out\\n\\n'; echo ' err ' >&2; exit 3", 3, "out", "err"},
      {"echo partial; kill -9 $$", 128, "partial", ""},
      {"printf 'bad\\377byte'", 0, "bad\xef\xbf\xbd" "byte", ""},
  };
  for (const auto& c : cases) {
    FakeGit git(c.body);
    Out o = run({}, std::nullopt, 5s);
    EXPECT_EQ(o.code, c.code) << c.body;
    EXPECT_EQ(o.stdout, c.out) << c.body;
    EXPECT_EQ(o.stderr, c.err) << c.body;
  }
}

TEST(GitCmd, TimeoutKillsTheGroup) {
  // The background sleep keeps the output pipes open, so killing the shell alone could leave the
  // reader waiting for 30 seconds.
  FakeGit git("echo early; sleep 30 & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  Out o = run({}, std::nullopt, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(o.code, 124);
  // Output from before the timeout is discarded, and 1500 ms is reported in whole seconds as 1s.
  EXPECT_EQ(o.stdout, "");
  EXPECT_EQ(o.stderr, "timeout after 1s");
}

TEST(GitCmd, MuchOutputOnBothStreamsDoesNotStall) {
  // 300000 bytes are more than a pipe usually holds, so both streams have to be drained while the
  // child runs.
  FakeGit git("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  Out o = run({}, std::nullopt, 20s);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.stdout.size(), 300000u);
  EXPECT_EQ(o.stderr.size(), 300000u);
  EXPECT_FALSE(o.truncated);
  o = run({}, std::nullopt, 20s, std::nullopt, 1000);
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.stdout.size(), 1000u);
}

TEST(GitCmd, MissingGit) {
  qy::testing::TempDir empty;
  qy::testing::ScopedEnv env;
  env.set("PATH", empty.path().string());
  Out o = run({"status"}, std::nullopt, 5s);
  EXPECT_EQ(o.code, 127);
  EXPECT_TRUE(o.stderr.starts_with("spawn git: ")) << o.stderr;
  EXPECT_EQ(o.stdout, "");
}

TEST(GitCmd, Why) {
  // A blank stderr falls back to stdout; otherwise the first line of stderr wins, without its
  // carriage return.
  EXPECT_EQ((Out{"first\nsecond", " \n\t", 1}).why(), "first");
  EXPECT_EQ((Out{"out", "fatal: no\r\nhint", 1}).why(), "fatal: no");
  EXPECT_EQ((Out{"", "", 0}).why(), "");
}

}  // namespace
}  // namespace queravel::gitcmd
