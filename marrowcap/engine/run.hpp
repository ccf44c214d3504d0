// The proof run: from the registry's token values and the dialog's
// credential list to the 22 guard checks and the 2 live-deploy checks, in
// their fixed order, then the report, the evidence file and the Lean
// module. A run never fails: an unreachable or misbehaving dialog gives
// failed checks; no token values or no credential names give the report
// of an aborted run, with no request made after the cause and nothing
// written.
//
// One run is one blocking call on its caller's thread; callers serialise
// runs (the service does).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "marrowcap/engine/probe.hpp"
#include "marrowcap/engine/registry.hpp"
#include "marrowcap/engine/report.hpp"

namespace marrowcap::engine {

// The headless browser's part of a run. Either function may be empty: then
// no browser is found, or the capture answers nothing.
struct Capture {
  // The browser executable, or none.
  std::function<std::optional<std::string>()> resolve_browser;
  // The hydrated page as the dialog's capture route received it, or none.
  std::function<std::optional<std::string>(const std::string& base, const std::string& token,
                                           const std::string& browser)>
      hydrated_dom;
};

struct RunConfig {
  // Root of the evidence directory "data", the Lean project "lean" and the
  // default registry "secrets/credentials.enc.json".
  std::filesystem::path tracker_dir;
  // The host's external IPv4 addresses for the loopback check; empty: the
  // `ip` tool's (external_ipv4_addrs).
  std::function<std::expected<std::vector<std::string>, std::string>()> addresses;
  Capture capture;
  ProbeLimits probes;
  SopsRun sops;
  std::chrono::milliseconds lean_timeout{std::chrono::seconds(300)};
  // How long the loopback check waits for each address.
  std::uint64_t reach_timeout_ms = 1500;
  LogSink log = stderr_sink();
  // Seconds since the epoch; empty: the system clock.
  std::function<std::int64_t()> clock;
};

// The paths below a tracker directory.
std::filesystem::path evidence_path(const std::filesystem::path& tracker);
std::filesystem::path lean_project(const std::filesystem::path& tracker);
std::filesystem::path lean_module_path(const std::filesystem::path& tracker);
std::filesystem::path worker_dir(const std::filesystem::path& tracker);

// The port of a base URL ("http://127.0.0.1:8099" → 8099), else 3349.
std::uint16_t base_port(std::string_view base);

ProofReport run_zantor_proof(const std::string& base, const RunConfig& config);

}  // namespace marrowcap::engine
