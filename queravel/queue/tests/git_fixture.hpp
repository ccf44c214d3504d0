// Real git repositories for the mirror tests: an "upstream" working
// repository and bare mirrors cloned from it by path (fetches need no
// network), and a fake git first on PATH that stands in for `git fetch`
// while every other command goes to the real git.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/escape.hpp"
#include "queravel/base/gitcmd.hpp"
#include "tests/support/support.hpp"

namespace queravel::testing {

namespace fs = std::filesystem;

// Runs git in dir (none: no -C), failing the test when git does.
inline std::string git(const fs::path& dir, std::vector<std::string> args,
                       std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> full = {"-c", "user.name=Queue Test", "-c", "user.email=q@example.invalid",
                                   "-c", "init.defaultBranch=main"};
  full.insert(full.end(), args.begin(), args.end());
  auto o = gitcmd::run(full, dir.empty() ? std::nullopt : std::optional<fs::path>(dir),
                       std::chrono::seconds(60), input);
  EXPECT_EQ(o.code, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << o.stderr;
  return o.stdout;
}

// A working repository with one commit on main.
inline void make_upstream(const fs::path& up, bool with_commit = true) {
  git({}, {"init", "-q", "-b", "main", up.string()});
  if (with_commit) git(up, {"commit", "-q", "--allow-empty", "-m", "first"});
}

inline void commit(const fs::path& up, const std::string& msg = "next") {
  git(up, {"commit", "-q", "--allow-empty", "-m", msg});
}

inline void commit_file(const fs::path& up, const std::string& name, const std::string& text) {
  ASSERT_TRUE(qy::fs::write_atomic(up / name, text));
  git(up, {"add", name});
  git(up, {"commit", "-q", "-m", "add " + name});
}

// A bare mirror of up whose origin is up's path.
inline void make_mirror(const fs::path& up, const fs::path& mirror) {
  git({}, {"clone", "-q", "--mirror", up.string(), mirror.string()});
}

// The real git a wrapper script hands over to, as a shell word: the one on
// PATH (tests using it skip where there is none).
inline std::string real_git() {
  const char* path = std::getenv("PATH");
  return qy::text::shell_quote(qy::proc::find_in_path("git", path ? path : "").value_or("git"));
}

// PATH with dir in front of the test's own.
inline std::string path_before(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// A fake git first on PATH: `fetch` runs the given shell body, anything
// else the real git.
class FakeFetch {
 public:
  explicit FakeFetch(const std::string& fetch_body) {
    const auto p = dir_.path() / "git";
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = fetch ]; then\n" +
                               fetch_body + "\n  fi\ndone\nexec " + real_git() + " \"$@\"\n";
    EXPECT_TRUE(qy::fs::write_atomic(p, script));
    ::chmod(p.c_str(), 0755);
    env_.set("PATH", path_before(dir_.path()));
  }

 private:
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
};

// git's refusal of a repository owned by someone else, as git 2.39 words it.
inline std::string dubious_ownership(const std::string& path) {
  return "fatal: detected dubious ownership in repository at '" + path +
         "'\nTo add an exception for this directory, call:\n\n\tgit config --global --add "
         "safe.directory " +
         path;
}

}  // namespace queravel::testing
