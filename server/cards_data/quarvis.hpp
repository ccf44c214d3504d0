// quarvis: runs the agent-memory block tool as a child, for the cards that
// read or store blocks through it (fs-dedup "get", lean-ctx "put").
//
// The program is LETTA_BIN, read at every call; unset, empty or not UTF-8
// means kDefaultProgram. It is started through lib/proc from an argument
// vector, never a shell, with the server's environment. Every run has an
// overall deadline, LETTA_TIMEOUT_SECS (whole seconds, 1 to 3600, read at
// every call; else 60), after which the child's process group is killed,
// and a cap on each captured stream; a stream cut at its cap is a failure,
// never a short success. The wait is lent to the outbound-wait pool.
// A run that ends with any exit status is a Run: callers judge the status,
// since each has its own texts for a failed exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/proc/proc.hpp"

namespace quillory::plugins::quarvis {

inline constexpr std::string_view kDefaultProgram = "/usr/local/bin/quarvis";
inline constexpr std::chrono::milliseconds kRunDeadline{60'000};
inline constexpr std::size_t kOutputCap = std::size_t{16} << 20;

// The program path this call uses.
std::string program();

// The deadline every run uses: the setting, unless a test set one.
std::chrono::milliseconds run_deadline();
void set_run_deadline(std::chrono::milliseconds deadline);
// Back to the setting.
void reset_run_deadline();

struct Run {
  std::string program;
  std::string out;
  std::string err;
  qy::proc::ExitStatus status;
};

struct Failure {
  enum class Kind { not_runnable, timed_out, too_large };
  Kind kind;
  std::string program;
  // The operating-system text for not_runnable; empty otherwise.
  std::string os_text;
  // The whole message: "quarvis not runnable: {os text}",
  // "quarvis timed out after 60 s", "reply larger than 16777216 bytes".
  std::string message;
};

// Runs the tool once with these arguments and, when given, these bytes on
// standard input (else standard input is empty).
std::expected<Run, Failure> run(const std::vector<std::string>& args,
                                const std::optional<std::string>& stdin_bytes = std::nullopt);

}  // namespace quillory::plugins::quarvis
