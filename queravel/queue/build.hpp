// The queue verb. The common start checks the date, creates the queue's
// directories and, unless only re-rendering, finds the token and builds
// the GitHub client; the render mode writes QUEUE.md again from the date's
// snapshot without any token or request. Runs on the caller's thread.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "queravel/base/gh.hpp"
#include "queravel/base/opts.hpp"

namespace queravel::queue {

inline constexpr std::string_view kSelection =
    "name contains mcp, or language == Rust, or Cargo.toml at HEAD of the local mirror, or "
    "named in a paste (the activity trace)";

// What a run reaches outside this process; tests point it at stand-ins.
struct Env {
  gh::Options gh;
};

std::expected<nlohmann::json, std::string> build(const opts::Opts& o, const Env& env = {});

}  // namespace queravel::queue
