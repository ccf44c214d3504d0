// The example satellite's settings: flags first, then the environment, then
// the defaults. It binds to loopback unless told otherwise.
//
//   --host H        EXAMPLE_HOST         127.0.0.1
//   --port N        EXAMPLE_PORT         8790
//   --tool PATH     EXAMPLE_TOOL         (none: POST /run answers 503)
//   --deadline-ms N EXAMPLE_DEADLINE_MS  the child deadline of lib/proc's table
//   --origins LIST  EXAMPLE_ORIGINS      (none: only loopback pages may post)
//
// An empty flag or variable counts as unset. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "lib/cli/cli.hpp"

namespace qy::example {

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8790;
  std::optional<std::string> tool;
  std::chrono::milliseconds deadline;
  // Origins besides loopback whose pages may post (comma-separated).
  std::string origins;
};

// The error names the setting: "--port: invalid digit found in string".
std::expected<Settings, std::string> read_settings(std::span<const std::string> args,
                                                   const qy::cli::EnvLookup& env = qy::cli::process_env);

}  // namespace qy::example
