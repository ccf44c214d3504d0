// The organisation activity trace: how recently every repository of the
// organisation was pushed (from the queue's cached listing, no API call),
// which repositories the pastes mention, which of those the queue already
// watches, and which owners have a mirror folder. Writes the dated
// activity document and ACTIVITY.md and answers a six-key summary. Runs on
// the caller's thread; only the spool scan starts threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/activity/env.hpp"
#include "queravel/activity/spool_scan.hpp"
#include "queravel/base/opts.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::activity {

// The age bucket keys in report order, and their labels.
extern const std::array<std::string_view, 6> BUCKETS;
extern const std::array<std::string_view, 6> BUCKET_LABELS;

// The bucket of one listing at `now` (seconds since 1970 UTC).
std::string_view bucket_of(const Listing& l, std::int64_t now);

// The greatest-named "org-*.json" of dir, read (at most 64 MiB) and parsed.
// "no org listing cache in {} — run the queue verb once", "read {}: {}" or
// "parse {}: {}".
std::expected<std::vector<Listing>, std::string> newest_listing(const std::filesystem::path& dir);

// The entry names of the mirror root (lossy UTF-8), sorted; none when it
// cannot be listed.
std::vector<std::string> mirror_root(const std::filesystem::path& dir);

struct Mention {
  std::string repo;
  std::uint64_t mentions = 0;
};
struct Unknown {
  std::string repo;
  std::uint64_t mentions = 0;
  bool in_mirror_root = false;
};
struct Refs {
  std::uint64_t distinct = 0, in_queue = 0, org_not_in_queue = 0, unknown = 0;
};
struct Classified {
  std::vector<Mention> referenced_ours;   // every org reference, ranked
  std::vector<Mention> org_not_in_queue;  // ranked
  std::vector<Unknown> unknown;           // at most 400, ranked
  Refs refs;
};

// Sorts the references by mentions (most first, ties by text) and sorts
// them into the org's, the queue's and the rest; the sets hold lower-cased
// texts.
Classified classify(const Counts& counts, const std::vector<Listing>& listings,
                    const std::vector<std::string>& queued, const std::vector<std::string>& owners);

// The activity document (sorted keys at every level).
nlohmann::json document(const std::vector<Listing>& listings, const Classified& c,
                        std::int64_t now, std::int64_t top, std::uint64_t files,
                        std::uint64_t mirror_owners);

// The answer: activity, mirror_owners, pastes_scanned, refs, report, snapshot.
nlohmann::json summary(const nlohmann::json& doc, const std::filesystem::path& report,
                       const std::filesystem::path& snapshot);

std::expected<nlohmann::json, std::string> build(const opts::Opts& o, const Env& env = {});

}  // namespace queravel::activity
