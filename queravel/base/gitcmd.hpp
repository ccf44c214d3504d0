// Runs one git command as a child: argument vector, no shell, standard
// input from /dev/null unless input is given, no terminal prompt, output
// captured under a cap, and a time limit that kills the child's whole
// process group. Never fails: every outcome is an Out. Safe from any
// thread; runs share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace queravel::gitcmd {

struct Out {
  std::string stdout;  // decoded (invalid UTF-8 replaced) and trimmed
  std::string stderr;  // the same, or the runner's own message
  // The exit code; 124 time-out, 126 wait failure, 127 start failure,
  // 128 ended by a signal.
  std::int32_t code = 0;
  // An output stream passed its cap and was cut.
  bool truncated = false;

  // The first line of stderr, or of stdout when stderr is blank.
  std::string why() const;
};

inline constexpr std::size_t kOutputCap = 16u << 20;

Out run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
        std::chrono::nanoseconds limit, const std::optional<std::string>& input = std::nullopt,
        std::size_t output_cap = kOutputCap);

}  // namespace queravel::gitcmd
