// The stand-in Lean toolchain of the provenor tests, written by the kit's
// fake-program writer (FakeBin): "--version" prints a version line; the
// build "-o Post.olean Post.lean" prints fixture diagnostics on both streams
// and writes Post.olean or not, with knobs for a sleep, the exit status,
// invalid UTF-8, a grandchild, large output and a fork loop. FakeBin records
// every call's argv, working directory and environment (LEAN_PATH).
// "--run <inspect.lean> Post" prints a fixture listing, or fails with
// fixture diagnostics on stderr, with its own sleep and exit knobs. With
// runs_source the build runs the posted text as a /bin/sh script instead, as
// a real toolchain runs a source's #eval and initialize code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_program.hpp"

namespace qy::provenor::testing {

inline const std::vector<std::string> kBuildArgs = {"-o", "Post.olean", "Post.lean"};
inline constexpr const char* kStandinVersion = "Lean (version 4.9.0, x86_64-unknown-linux-gnu)";

struct LeanStandin {
  std::string out = "Post.lean:1:0: warning: declaration uses 'sorry'\n";
  std::string err;
  bool writes_olean = true;
  std::string olean = "OLEAN";
  std::optional<std::chrono::milliseconds> sleep;
  std::optional<std::chrono::milliseconds> grandchild;  // a process of its group, holding the streams
  std::size_t flood = 0;                                // bytes more on stdout
  bool invalid_utf8 = false;                            // bytes that are not UTF-8 on stdout
  bool fork_loop = false;
  int exit_status = 0;
  bool runs_source = false;
  std::string listing =
      "def\tPost.f\tsafe\t-\tNat\ntheorem\tPost.t\t-\t-\t1 = 1\n# declarations 2\n";
  std::string listing_err;
  std::optional<std::chrono::milliseconds> listing_sleep;
  int listing_exit = 0;

  qy::testing::FakeReply build_reply() const {
    qy::testing::FakeReply r;
    if (runs_source) return r.runs_script("Post.lean");
    if (!out.empty()) r.prints(out);
    if (!err.empty()) r.prints_err(err);
    if (invalid_utf8) r.prints("bad \xff\xfe\n");
    if (flood) r.floods(flood, "Post.lean:1:0: info: flood\n");
    if (grandchild) r.lingers(*grandchild);
    if (sleep) r.sleeps(*sleep);
    if (fork_loop) r.hogs(qy::testing::Hog::processes, 2000);
    if (writes_olean) r.writes_file("Post.olean", olean);
    r.exits(exit_status);
    return r;
  }

  qy::testing::FakeReply listing_reply() const {
    qy::testing::FakeReply r;
    if (listing_sleep) r.sleeps(*listing_sleep);
    if (!listing.empty()) r.prints(listing);
    if (!listing_err.empty()) r.prints_err(listing_err);
    r.exits(listing_exit);
    return r;
  }

  qy::testing::FakeProgram program() const {
    return qy::testing::FakeProgram()
        .on({"--version"}, qy::testing::FakeReply().prints(std::string(kStandinVersion) + "\n"))
        .on(kBuildArgs, build_reply())
        .on({"--run"}, listing_reply());
  }
};

}  // namespace qy::provenor::testing
