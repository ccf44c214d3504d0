// One job of the configured tool: `{tool} run {job}` with the input on its
// stdin, bounded as every child of a satellite is (a deadline, output caps
// keeping the end of each stream, its process group killed at the deadline
// or when the caller gives up, resource limits against a runaway).
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "lib/proc/proc.hpp"

namespace qy::example {

// What the tool may keep of its output, and what it may consume.
inline constexpr std::size_t kStdoutCap = 64u << 10;
inline constexpr std::size_t kStderrCap = 16u << 10;
qy::proc::Limits job_limits();

struct JobRequest {
  std::string tool;
  std::string job;
  std::string input;
  std::chrono::milliseconds deadline;
  // Asked while the tool runs: true stops it (the client went away).
  std::function<bool()> cancel;
};

// The tool's outcome; the error is why it could not start.
std::expected<qy::proc::Output, std::string> run_job(const JobRequest& req);

// The outcome as the JSON object POST /run answers:
// {"status":"exit status 0","timed_out":false,"cancelled":false,
//  "stdout_bytes":N,"stdout_truncated":false,"stdout_end":"…","stderr":"…"}
// where stdout_end is the last 32 bytes kept.
std::string outcome_json(const qy::proc::Output& out);

}  // namespace qy::example
