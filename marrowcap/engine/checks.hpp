// What a run gathers once and hands to its checks, and the checks
// themselves in three groups: the surface checks that change nothing, the
// mutation gates that must be refused, and the live deploy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "marrowcap/engine/run.hpp"

namespace marrowcap::engine {

struct RunContext {
  const RunConfig* config = nullptr;
  std::string base;
  std::string generated_at;
  std::string launch_token;
  std::vector<std::string> tokens;
  std::optional<nlohmann::json> credential_doc;
  std::vector<std::string> credential_names;
  std::string root_page;
  std::string hydrated_dom;
  // Why there is no hydrated DOM: no browser, or the capture gave nothing.
  bool no_browser = false;
  std::string history_text;
  std::optional<nlohmann::json> mock_state;
  std::string worker_base;
  bool mock_ok = false;
  std::vector<Check> guard;
  std::vector<Check> live;

  void record(std::string id, std::string what, bool pass, std::string_view evidence) {
    engine::record(guard, std::move(id), std::move(what), pass, evidence, config->log);
  }
};

// The config's clock, else the system clock; 0 before the epoch.
std::int64_t now_seconds(const RunConfig& config);

// The credential names of a /api/credentials answer: each array element's
// string "name", in order.
std::vector<std::string> credential_names_of(const std::optional<nlohmann::json>& doc);

// Checks 1 to 4.
void check_surface_start(RunContext& ctx);
// The capture step (no check of its own) and checks 5 and 6.
void check_hydrated_dom(RunContext& ctx);
// Checks 7 to 12.
void check_mutation_gates(RunContext& ctx);
// Check 13.
void check_temp_config(RunContext& ctx);
// Checks 14 to 18.
void check_history_and_mock(RunContext& ctx);
// Checks 19 and 20.
void check_mock_switch(RunContext& ctx);
// Checks 21 and 22.
void check_control_token_and_loopback(RunContext& ctx);
// The two live-deploy checks.
void check_live_deploy(RunContext& ctx);

}  // namespace marrowcap::engine
