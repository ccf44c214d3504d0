// The shared state of the service (App), the index snapshot it keeps, and
// the rebuild around it: a fresh snapshot is served as it is, a stale one
// at once while one background rebuild runs, an empty slot answers the
// warming error and schedules one; a refresh rebuilds on the spot.
//
// Thread-safety: App is shared by every handler through a shared_ptr; its
// settings are written only before it is shared. The slot's mutex is held
// for a handle copy or swap only; the rebuild mutex orders rebuilds and is
// always taken before the slot's; `rebuilding` is swapped atomically so
// that one caller schedules a background rebuild.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "harrowell/src/actions/actions.hpp"
#include "harrowell/src/index/index.hpp"
#include "harrowell/src/index/ledger.hpp"
#include "harrowell/src/index/tools.hpp"
#include "lib/http/cross_origin.hpp"
#include "lib/http/outbound.hpp"

namespace harrowell {

namespace meta {
class Store;
}
namespace github {
class Store;
class Readmes;
}  // namespace github
namespace text {
class Store;
}
namespace similar {
class Sizes;
}

using Instant = std::chrono::steady_clock::time_point;

// The processors this process may run on, at least 2.
unsigned similarity_task_limit();

struct Snapshot {
  Index index;
  std::vector<Tool> tools;
  Instant at;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

inline constexpr std::string_view kWarming = "warming: the first index scan is still running";

// The lists a rebuild hands to the stores.
using DirList = std::vector<std::pair<std::string, std::filesystem::path>>;
// (key, directory) per entry that has one on disk to read.
DirList directory_list(const Index& index);
// The keys of entries whose url contains github_host.
std::vector<std::string> github_list(const Index& index, std::string_view github_host);

struct App {
  // Settings (written before the App is shared).
  std::filesystem::path home;
  std::filesystem::path master_list;
  std::filesystem::path tools;
  std::string time_root_prefix;
  std::string public_prefix;
  std::string search_path;
  std::string paste_api;
  std::string paste_public;
  std::filesystem::path telemetry_log;
  std::optional<std::string> github_token;
  // The paste server's agent token (POST /share); never logged or shown.
  std::optional<std::string> paste_token;
  // Origins beyond loopback that the mutating routes accept.
  qy::http::CrossOrigin allowed_origins;
  std::chrono::seconds index_ttl{1800};
  // GitHub's web base: default urls of four-field rows, and (its host) the
  // mark of a GitHub-hosted url.
  std::string github_web = std::string(kGithubWeb);

  // The knowledge stores; created, not started, at start-up. Tests may
  // leave them null: the rebuild then starts none.
  std::shared_ptr<meta::Store> meta;
  std::shared_ptr<similar::Sizes> sizes;
  std::shared_ptr<github::Store> github;
  std::shared_ptr<github::Readmes> readmes;
  std::shared_ptr<text::Store> text;

  // One action at a time (POST /run, GET /check): try_acquire.
  std::binary_semaphore run_lock{1};
  // Similarity tasks of /similar and /related running at once (each may
  // start a thousand git children); one more is answered busy.
  qy::http::OutboundShare similar_tasks{similarity_task_limit()};
  // Test seam: called as each similarity task starts.
  std::function<void()> on_similar_task;

  // The actions' time limits by kind (a seam for tests).
  ActionLimits action_limits = kActionLimits;

  // The share's limits: curl's own --max-time, then our wait for it.
  struct ShareLimits {
    std::chrono::seconds curl_max_time{25};
    std::chrono::milliseconds wait{35000};
  } share_limits;

  // Seams. scan builds a snapshot (the index, then the catalogue); an
  // exception from it is the task's failure. start_stores gets the lists
  // after each rebuild. spawn starts a background rebuild on a thread of
  // its own. now is the monotonic clock.
  std::function<Snapshot(const App&)> scan;
  std::function<void(App&, const DirList& dirs, const std::vector<std::string>& names)> start_stores;
  std::function<void(std::function<void()>)> spawn;
  std::function<Instant()> now;

  // Owned by the snapshot functions below.
  mutable std::mutex slot_mu;
  SnapshotPtr slot;
  std::mutex rebuild_mu;
  std::atomic<bool> rebuilding{false};

  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The slot's snapshot, or null; takes the slot's lock for the copy.
  SnapshotPtr current() const;
};
using AppPtr = std::shared_ptr<App>;

// The real scan: build_index, then read_tools, then the instant.
Snapshot scan(const App& app);
// Starts the metadata store, the GitHub store, then the README-print store.
void start_stores(App& app, const DirList& dirs, const std::vector<std::string>& names);

// A snapshot for a request, or the warming or task error.
std::expected<SnapshotPtr, std::string> snapshot(const AppPtr& app, bool refresh);
// One rebuild under the rebuild lock.
std::expected<SnapshotPtr, std::string> rebuild(const AppPtr& app);
// One background rebuild; reports a failure on standard error and clears
// `rebuilding` in every case.
void rebuild_behind(const AppPtr& app);
// Sets `rebuilding` and starts rebuild_behind unless it was set; true when
// this call scheduled one.
bool schedule_rebuild(const AppPtr& app);
// Empties the slot.
void invalidate(const AppPtr& app);

}  // namespace harrowell
