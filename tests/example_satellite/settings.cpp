/*
 * Looks up each setting in turn and returns at the first value that fails to parse. The caller
 * gets either complete settings or a single message, which names the flag even when the bad value
 * came from the environment.
 */
#include "tests/example_satellite/settings.hpp"

#include "lib/proc/proc.hpp"
#include "lib/text/number.hpp"

namespace qy::example {

std::expected<Settings, std::string> read_settings(std::span<const std::string> args,
                                                   const qy::cli::EnvLookup& env) {
  using qy::cli::Empty;
  auto flags = qy::cli::Flags::parse(args);
  auto setting = [&](std::string_view flag, const char* var) {
    return qy::cli::pick(flags, flag, var, Empty::counts_as_unset, env);
  };
  // Settings gives deadline no default, and a duration left default-initialized holds an
  // indeterminate value, so it is assigned before the optional override below.
  Settings s;
  // A job of the tool answers a request: the "call" row of the table.
  s.deadline = qy::proc::deadline::call;
  if (auto host = setting("host", "EXAMPLE_HOST")) s.host = *host;
  if (auto port = setting("port", "EXAMPLE_PORT")) {
    auto p = qy::cli::read_port(*port);
    if (!p) return std::unexpected("--port: " + p.error());
    s.port = *p;
  }
  s.tool = setting("tool", "EXAMPLE_TOOL");
  if (auto origins = setting("origins", "EXAMPLE_ORIGINS")) s.origins = *origins;
  if (auto ms = setting("deadline-ms", "EXAMPLE_DEADLINE_MS")) {
    auto v = qy::text::parse_unsigned<std::uint32_t>(*ms);
    if (!v) return std::unexpected("--deadline-ms: " + v.error());
    if (*v == 0) return std::unexpected("--deadline-ms: a child always has a deadline");
    s.deadline = std::chrono::milliseconds(*v);
  }
  return s;
}

}  // namespace qy::example
