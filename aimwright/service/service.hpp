// aimwright, the planner board: its command line, the shared App, the one
// handler for every request, the narrative file and the JSON answer form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aimwright/planner/run.hpp"
#include "lib/cli/cli.hpp"
#include "lib/http/allowed_hosts.hpp"
#include "lib/http/router.hpp"

namespace aimwright {

struct Args {
  std::string bind = "127.0.0.1";
  std::string planner = "/run/current-system/sw/bin/tarquel-planner";
  std::string planner_dir = "/var/lib/tarquel-goap-planner";
  std::filesystem::path narrative;
  std::uint16_t port = 8842;
};

// Five lines, each ending in a line feed.
std::string usage_text();

// A "warning: {setting} {path}: …" line for the planner program, its folder
// or the narrative file when missing, printed at start.
std::vector<std::string> start_warnings(const Args& args, const qy::cli::EnvLookup& env = qy::cli::process_env);

struct Parsed {
  bool help = false;
  Args args;
};
// The arguments after the program name and a getenv-like lookup (a
// variable that is set, even empty, replaces the default; one that is not
// valid UTF-8 counts as unset). Errors are the texts after "aimwright: error: ".
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::expected<Parsed, std::string> parse_args(const std::vector<std::string>& args, const EnvLookup& env);

struct App {
  PlannerSetup planner;
  std::filesystem::path narrative;
  std::uint16_t port = 0;
  // The names it answers under (PLANNER_TILE_ALLOWED_HOSTS): their pages,
  // and loopback ones, may read the answers.
  qy::http::AllowedHosts hosts{"PLANNER_TILE_ALLOWED_HOSTS"};

  // The narrative file parsed, or nothing when missing, unreadable, not
  // UTF-8 or not JSON; and its text alone.
  std::optional<nlohmann::json> load_narrative() const;
  std::optional<std::string> narrative_text() const;
};

// The member names of the top-level "sections" object in file order,
// found without a full parse.
std::vector<std::string> object_keys_in_order(std::string_view text);

// Pretty, sorted JSON with every character outside ASCII as \u escapes,
// and the service's x-tile header.
std::string json_body(const nlohmann::json& v);
qy::http::Response json_response(int status, const nlohmann::json& v);

// Every request: only its method and path count.
qy::http::Response handle(const App& app, qy::http::Request& req);

// The handler behind the cross-origin layer: an answer carries
// access-control-allow-origin, echoing the Origin, only for a loopback
// origin or one of app->hosts' names (and Vary: Origin whenever an Origin
// came).
qy::http::App make_app(std::shared_ptr<const App> app);

}  // namespace aimwright
