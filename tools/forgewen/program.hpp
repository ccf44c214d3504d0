// The forgewen command line: up to three positional arguments (cache root
// ".hoardel", build root ".forgewen", workspace "."), no options, the rest
// ignored. All output goes to stderr.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/forgewen/build_runner.hpp"

namespace forgewen {

// args are argv[1..]; returns the exit status (0, or 1 after the report).
int run_program(const std::vector<std::string>& args, std::ostream& err,
                std::chrono::milliseconds cargo_deadline = build_runner::kCargoDeadline);

// The answer to "-h" and "--help".
std::string_view usage_text();

}  // namespace forgewen
