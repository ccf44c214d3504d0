// marrowcap, the proof service: its command line, the shared state, the
// JSON answer form, the route table and the dashboard page.
//
//   GET /, /api/health   health JSON (asks the dialog's /health)
//   GET /api/proof       runs one proof and answers its report; one run at
//                        a time: a caller arriving during a run waits and
//                        gets that run's report; cross-site callers are
//                        refused with 403
//   GET /api/checks      the last report's guard checks, or 404
//   GET /dashboard, /ui  the dashboard page
//   anything else        404 {"error": "not found", "path": ...}
//
// Every JSON answer carries "X-Tile: lirrow"; its keys are in byte order at
// every level. An answer carries access-control-allow-origin, echoing the
// Origin (with Vary: Origin), only for a loopback origin, one of
// MARROWCAP_ALLOWED_ORIGINS or one whose host MARROWCAP_ALLOWED_HOSTS names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/cli/cli.hpp"
#include "lib/http/allowed_hosts.hpp"
#include "lib/http/cross_origin.hpp"
#include "lib/http/router.hpp"
#include "marrowcap/engine/run.hpp"

namespace marrowcap {

// A variable's value when it is set and valid text (the empty text too),
// else the fallback.
std::string env_or(const char* name, std::string_view fallback, const qy::cli::EnvLookup& env = qy::cli::process_env);

struct Listen {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8843;
};

// The tracker directory when none is built in: $XDG_STATE_HOME/marrowcap
// when that is an absolute path, else $HOME/.local/state/marrowcap; an
// error naming both when neither is set.
std::expected<std::filesystem::path, std::string> default_tracker_dir(
    const qy::cli::EnvLookup& env = qy::cli::process_env);

struct Args {
  Listen listen;
  // "warning: unrecognised argument {arg}, ignoring", one per argument.
  std::vector<std::string> warnings;
};

// The environment (MARROWCAP_PORT, MARROWCAP_BIND), then the options
// "--port N", "--bind ADDR" and "--host ADDR", later ones winning. Errors:
// "--port needs a value", "--port must be a u16: {parse error}",
// "--bind needs a value".
// The answer to "-h" and "--help".
std::string_view usage_text();

std::expected<Args, std::string> parse_args(const std::vector<std::string>& args,
                                            const qy::cli::EnvLookup& env = qy::cli::process_env);

// The status, the service's JSON headers and the value written compactly.
qy::http::Response json_response(int status, const nlohmann::json& value);

// The fixed dashboard page.
std::string_view dashboard_page();

class AppState {
 public:
  AppState(std::string dialog_base, engine::RunConfig run, qy::http::CrossOrigin allowed = {});

  std::string dialog_base() const;
  const qy::http::CrossOrigin& allowed() const { return allowed_; }

  // Runs a proof, or waits for the one running and takes its report; the
  // finished report becomes the last report.
  engine::ProofReport run_proof();
  std::optional<engine::ProofReport> last_report() const;

 private:
  mutable std::shared_mutex base_mu_;
  std::string base_;
  engine::RunConfig run_;
  qy::http::CrossOrigin allowed_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t finished_runs_ = 0;
  bool last_failed_ = false;
  std::optional<engine::ProofReport> last_;
};

nlohmann::json health_json(const std::string& base, const ProbeLimits& limits = {});
// The answer of GET /api/checks for a report.
nlohmann::json checks_json(const engine::ProofReport& r);

// hosts: the names it answers under, whose pages may read the answers.
qy::http::App make_app(std::shared_ptr<AppState> state, const qy::http::AllowedHosts& hosts = qy::http::AllowedHosts{});

}  // namespace marrowcap
