// The queue verb. The common start checks the date, creates the queue's
// directories and, unless only re-rendering, finds the token and builds
// the GitHub client. The normal mode selects the organisation's
// repositories, visits their mirrors on the fetch pool, gathers their
// GitHub facts one request at a time, and writes the snapshot and QUEUE.md;
// the API mode refreshes only the GitHub facts of the date's snapshot; the
// render mode writes QUEUE.md again from the snapshot without any token or
// request. Runs on the caller's thread (the fetch pool aside).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/base/opts.hpp"
#include "queravel/queue/env.hpp"
#include "queravel/queue/extras.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

inline constexpr std::string_view kSelection =
    "name contains mcp, or language == Rust, or Cargo.toml at HEAD of the local mirror, or "
    "named in a paste (the activity trace)";

// The normal mode's selection from the whole listing, with the mention
// counts and the Cargo.toml extras, deduplicated and sorted; its "+{}"
// lines go to env's progress.
std::vector<Listing> choose(const std::vector<Listing>& all, const RefCounts& refs,
                            const Env& env);

std::expected<nlohmann::json, std::string> build(const opts::Opts& o, const Env& env = {});

}  // namespace queravel::queue
