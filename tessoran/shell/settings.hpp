// The settings of serve: each from its flag, else its TESSORAN_* variable
// (an empty value counts as set), else its default. A pure function of the
// arguments and an environment lookup.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"

namespace tessoran {

struct Settings {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8870;
  std::string pastebin = "http://127.0.0.1:8090";
  std::string report;
  std::string provenor = "http://127.0.0.1:8873";
  std::string catenox = "http://127.0.0.1:8874";
  std::string rust_worker = "http://127.0.0.1:8875";
  // Comma-separated origins beside loopback that may post builds and runs.
  std::string allow_origin;
};

// {home}/projects/dazu/declaration/report.json: home is HOME, or the running
// account's home when HOME is unset or empty.
std::string default_report(const qy::cli::EnvLookup& env = qy::cli::process_env);

// Flags as `--name value` or `--name=value`, the later one winning. Refused,
// with the line naming the option or variable and its value: an option
// serve does not take, any other word, a port that does not read, and a
// worker address that is neither empty nor an http:// or https:// URL.
std::expected<Settings, std::string> resolve_settings(std::span<const std::string> args,
                                                      const qy::cli::EnvLookup& env = qy::cli::process_env);

// The eight banner lines, with the port actually bound.
std::vector<std::string> banner_lines(const Settings& s, std::uint16_t port);

}  // namespace tessoran
