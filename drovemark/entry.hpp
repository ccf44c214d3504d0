// The program's entry: options and variables into Args, the shared App, the
// usage text and the start-up banner. parse_args is a pure function of its
// arguments, lookups and working directory so tests can drive it; main
// turns its outcome into the exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"

namespace drovemark {

using Path = std::filesystem::path;

struct Args {
  Path tasks_dir;
  Path runs_dir;
  std::string task_runner;
  std::string task_enricher;
  std::string nagios_url;
  std::string task_browser_url;
  Path tmux_logs;
  std::string shmem_tasks_pool;
  std::string shmem_client;
  std::string host;
  std::uint16_t port = 0;
};

// Read-only after start-up and shared by every request without a lock.
struct App {
  Path tasks_dir;
  Path runs_dir;
  std::string task_runner;
  std::string task_enricher;
  std::string nagios_url;
  std::string task_browser_url;
  Path tmux_logs;
  std::string shmem_tasks_pool;
  std::string shmem_client;
  // Origins besides loopback whose posts pass the cross-site check
  // (DROVEMARK_ORIGINS, comma-separated).
  std::string origins;
  // The graphical run's browser (DROVEMARK_BROWSER).
  std::string browser = "/usr/bin/google-chrome";
  // How often the session watcher looks for its session; tests shorten it.
  std::chrono::milliseconds watch_period{5000};
  // The pause between two captures of a pane stream; tests shorten it.
  std::chrono::milliseconds pane_period{2000};
  // Each telemetry call of the shared-memory client; tests shorten it.
  std::chrono::milliseconds shmem_limit{10000};
};

// Used for the defaults when HOME is unset or not text.
inline constexpr std::string_view kFallbackHome = "/nonexistent";

// Why parsing ended the process: the usage text, or a failure message.
struct ParseEnd {
  bool help = false;
  std::string message;  // for a failure, without the "drovemark: error: " lead
};

using CwdLookup = std::function<std::expected<Path, std::string>()>;
std::expected<Path, std::string> process_cwd();
// HOME as it is, valid text or not (what "~/" expands with).
std::optional<std::string> raw_home();

// What parsing reads besides the arguments.
struct Surroundings {
  qy::cli::EnvLookup env = qy::cli::process_env;
  std::optional<std::string> home = raw_home();
  CwdLookup cwd = process_cwd;
};

std::expected<Args, ParseEnd> parse_args(std::span<const std::string> args, const Surroundings& around = {});

App make_app_state(const Args& args, const qy::cli::EnvLookup& env = qy::cli::process_env);

// The five usage lines (ending in two line feeds).
std::string usage_text();
// The twelve banner lines, without line feeds.
std::vector<std::string> banner_lines(const Args& args);

// One "warning: {setting} {path}: …" line for each folder or program the
// settings name that is not there (task folder, runner, enricher,
// shared-memory client, graphical browser), for a run or log folder that
// cannot be made, and "warning: tmux: …" or "warning: asciinema: …" for the
// two programs every run needs; printed at start.
std::vector<std::string> start_warnings(const App& app, const qy::cli::EnvLookup& env = qy::cli::process_env);

}  // namespace drovemark
