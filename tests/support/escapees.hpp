// Children that try to outlive the call that ran them, for the tests of
// every runner: a shell script whose sleepers leave in each way we know (a
// background job, setsid, a double fork), each printing its own pid on a
// line, and the check that none of them still runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qy::testing {

// /bin/sh text: three sleepers of `seconds` that print "sleeper PID" and
// write nothing more (their output goes to /dev/null, so they do not hold
// the caller's pipes), then the script exits 0.
std::string escaping_sleepers_script(int seconds = 300);

// The pids of the "sleeper PID" lines in `text`.
std::vector<pid_t> sleeper_pids(std::string_view text);

// True while the process runs (a zombie no longer does).
bool process_alive(pid_t pid);

// The pids of `pids` that still run.
std::vector<pid_t> alive_of(const std::vector<pid_t>& pids);

}  // namespace qy::testing
