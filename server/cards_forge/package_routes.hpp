// The package routes store: which crates of the loopback registry carry
// which tags, and which tags are routed to which declared workflow. Rooms
// connect to packages through shared tags; the package page, the package
// API rows and the rooms' package sealing use it.
//
//   auto store = PackageRoutes::open(state_path, registry_url, workflows_toml);
//   auto listed = (*store)->list_packages("rust", std::nullopt);   // JSON answer
//   auto tagged = (*store)->tag_package(R"({"package":"tiles","tags":"rust"})");
//
// State: {"packages": {name: record}, "routes": [route]} in one JSON file,
// pretty, declared member order, written whole after every change through
// the state-file store (lib/state/state_file.hpp: unique temporary 0600,
// parent created 0700). A change is made on a copy under the lock, saved,
// and swapped in only when the save succeeded: a failed save changes
// nothing in memory or on disk.
//
// Workflows are read from the pipeline configuration (TOML: [[pipelines]]
// with name and [[pipelines.steps]] with name and commands) on every call;
// nothing of it is cached.
//
// tag_package asks the registry's sparse index (GET {registry}/cargo/index/
// {path}, 30 s in all) before it takes the lock; no network wait happens
// under the lock.
//
// Error texts are the callers' to show: "read {}: {}", "{} is not valid state
// JSON: {}", "create {}: {}", "open {}: {}", "write {}: {}", "rename {}: {}",
// "state lock poisoned", "read workflows {}: {}", "{} is not valid TOML: {}",
// the request readers' texts (request_fields.hpp), the routing and tagging
// texts below, and "Pelmor index {url}: {error}", "package '{}' is not
// published in Pelmor (GET /cargo/index/{} → 404)", "Pelmor index
// /cargo/index/{} answered HTTP {}: {}", "package '{}' is published in
// Pelmor but the index lists no version".
//
// Thread-safety: one store per process, safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "server/core/failure.hpp"
#include "server/core/request_fields.hpp"
#include "lib/state/state_file.hpp"

namespace quillory::package_routes {

using room_control::parse_object;
using room_control::str_field;
using room_control::tags_field;

inline constexpr std::string_view kDefaultRegistry = "http://127.0.0.1:4000";
inline constexpr std::string_view kDefaultWorkflows = "/mnt/data3/jolv/pastebin-tiles-prod/pipelight.toml";

struct PackageRecord {
  std::string name;
  std::string version;
  std::vector<std::string> tags;
  std::string updated;  // RFC 3339, UTC
  bool operator==(const PackageRecord&) const = default;
};

struct Route {
  std::string tag;
  std::string workflow;
  bool operator==(const Route&) const = default;
};

struct State {
  std::map<std::string, PackageRecord> packages;
  std::vector<Route> routes;
  bool operator==(const State&) const = default;
};

struct Workflow {
  std::string name;
  std::vector<std::string> parts;
  bool publishes = false;
};

std::string write_state(const State& state);
std::expected<State, std::string> read_state(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool valid_crate_name(std::string_view name);
std::string now_rfc3339();

// Names of the workflows the routes give the tags, first appearance first.
std::vector<std::string> workflows_for_tags(const std::vector<Route>& routes, const std::vector<std::string>& tags);
// {"name","routes","tags","updated","version","workflows"}.
nlohmann::json package_json(const std::vector<Route>& routes, const PackageRecord& record);

class PackageRoutes {
 public:
  // registry: blank or none → PELMOR_URL when not blank → the default.
  // workflows: blank or none → PACKAGE_WORKFLOWS_TOML when not blank →
  // PIPELIGHT_ROOT/pipelight.toml when not blank → the default.
  static std::expected<std::shared_ptr<PackageRoutes>, std::string> open(
      const std::filesystem::path& state_path, const std::optional<std::string>& registry,
      const std::optional<std::string>& workflows);

  const std::filesystem::path& state_path() const { return store_->path(); }
  const std::string& registry() const { return registry_; }
  const std::filesystem::path& workflows_path() const { return workflows_path_; }

  // Writes this state to the state file (callers hold the lock: the store
  // does it inside change()).
  std::expected<void, std::string> save_locked(const State& state);

  std::expected<std::vector<Workflow>, std::string> workflows() const;
  // {"ok","source","total","workflows"}.
  std::expected<nlohmann::json, std::string> workflows_json() const;

  std::expected<nlohmann::json, core::Failure> list_packages(const std::optional<std::string>& tag,
                                                           const std::optional<std::string>& workflow) const;
  std::vector<std::string> tags_for_package(std::string_view name) const;
  // Views with "matched_tags", by name.
  std::expected<nlohmann::json, core::Failure> packages_for_tags(const std::vector<std::string>& tags) const;
  std::expected<nlohmann::json, core::Failure> route_tag(std::string_view request) const;
  std::expected<nlohmann::json, core::Failure> tag_package(std::string_view request) const;

  // The published versions of a crate in ascending order (repeats dropped),
  // from the registry's sparse index.
  std::expected<std::vector<std::string>, core::Failure> pelmor_versions(std::string_view name) const;

  State snapshot() const;
  qy::state::StateStore<State>& store() const { return *store_; }

 private:
  PackageRoutes() = default;
  std::shared_ptr<qy::state::StateStore<State>> store_;
  std::string registry_;
  std::filesystem::path workflows_path_;
  qy::http::Client client_;
};

}  // namespace quillory::package_routes
