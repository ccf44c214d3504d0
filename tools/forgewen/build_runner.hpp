// The build runner: finds the crates of a workspace, digests each crate's
// sources, serves a crate from the content cache when its key is there and
// otherwise runs `cargo build --release` in its directory (under a
// deadline), stores the built program and names it by the key too, so
// that a later run over the same sources starts no cargo. Every step is
// recorded as a build event. One thread; a runner is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/forgewen/event.hpp"
#include "tools/hoardel/cache.hpp"
#include "tools/hoardel/report.hpp"

namespace forgewen::build_runner {

using event::FlurnEvent;
using hoardel::Result;

struct Crate {
  std::string name;  // the directory's last name; also the built program's name
  std::string dir;   // the directory holding Cargo.toml, as a path text
};

// (crate name, artifact path) in build order.
using BuildResult = std::vector<std::pair<std::string, std::string>>;

// State histories: crate name -> (at_ns, state) in recording order. Sorted
// by name, so the crate state file has the same bytes for the same run.
using CrateStates = std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>>;

inline constexpr std::chrono::milliseconds kCargoDeadline = std::chrono::hours(2);
// Each of cargo's streams keeps its last bytes up to this; they are unused.
inline constexpr std::size_t kCargoOutputCap = 1u << 20;

class BuildRunner {
 public:
  // Opens the cache on its root (creating it and "blobs"), then creates the
  // build root with missing parents.
  static Result<BuildRunner> create(const std::string& cache_root, const std::string& build_root);

  // Crates under the workspace, sorted by name (stable). Directories named
  // "target" or starting with "." below the top are not entered.
  static std::vector<Crate> discover_crates(const std::string& workspace);

  // SHA-256 over each "rs"/"toml" regular file below the crate directory
  // in path order: its relative path, then its bytes; 64 hex digits.
  static Result<std::string> source_digest(const std::string& crate_dir);

  // The program named like the crate under one of the target/release
  // directories the search looks at; nullopt when there is none.
  static Result<std::optional<std::string>> find_built_program(const Crate& crate);
  // The target/release directories that search looks at, in order.
  static std::vector<std::string> release_dirs(const Crate& crate);

  Result<BuildResult> build_all(const std::string& workspace);
  // The artifact path in the build root.
  Result<std::string> build_crate(const Crate& crate);

  void emit(FlurnEvent e);
  Result<void> write_events(const std::string& path) const;
  Result<void> write_crate_states(const std::string& path) const;

  const std::vector<FlurnEvent>& events() const { return events_; }
  const CrateStates& crate_states() const { return crate_states_; }
  const hoardel::Cache& cache() const { return cache_; }
  const std::string& build_root() const { return build_root_; }

  // How long cargo may run before its process group is killed.
  std::chrono::milliseconds cargo_deadline = kCargoDeadline;

 private:
  BuildRunner(hoardel::Cache cache, std::string build_root)
      : cache_(std::move(cache)), build_root_(std::move(build_root)) {}
  Result<void> run_cargo(const Crate& crate) const;

  hoardel::Cache cache_;
  std::vector<FlurnEvent> events_;
  std::string build_root_;
  CrateStates crate_states_;
};

}  // namespace forgewen::build_runner
