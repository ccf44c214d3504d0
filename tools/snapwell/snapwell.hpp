// snapwell: records /proc/<pid>/syscall snapshots of a process as JSON lines.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace snapwell {

struct Options {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> cmd;
  std::string output = "regs.jsonl";
  std::uint64_t duration = 10;  // whole seconds
};

// Why the arguments give no recording: the usage text, or a stop message
// ("bad pid", "bad duration").
struct Usage {};
struct Stop {
  std::string message;
};
using Parsed = std::variant<Options, Usage, Stop>;

// Reads the arguments after the program name, left to right; unknown ones
// are skipped, a later option replaces an earlier one.
Parsed parse_args(const std::vector<std::string>& args);

// The line of one snapshot (with its "\n"), or nullopt when the proc text
// shows no system call ("running", or fewer than nine fields).
std::optional<std::string> snapshot_line(std::string_view proc_text, std::uint32_t pid, std::uint64_t ts_ns);

extern const std::vector<std::string_view> kUsage;

// The whole program: messages on `err`, the exit status returned.
int run(const std::vector<std::string>& args, std::ostream& err);

}  // namespace snapwell
