#include "drovemark/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/cli/start.hpp"
#include "lib/text/text.hpp"

namespace drovemark {

namespace {

// In the order the variables are read.
struct Setting {
  std::string_view option;
  const char* var;
};
constexpr Setting kSettings[] = {
    {"--tasks-dir", "TASKS_DIR"},           {"--runs-dir", "RUNS_DIR"},
    {"--task-runner", "TASK_RUNNER_BIN"},   {"--task-enricher", "TASK_ENRICHER_BIN"},
    {"--nagios", "NAGIOS_URL"},             {"--task-browser", "TASK_BROWSER_URL"},
    {"--tmux-logs", "TMUX_LOGS_DIR"},       {"--shmem-pool", "SHMEM_TASKS_POOL"},
    {"--shmem-client", "SHMEM_CLIENT"},     {"--host", "DROVEMARK_HOST"},
    {"--port", "DROVEMARK_PORT"},
};

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::expected<Path, std::string> process_cwd() {
  std::error_code ec;
  Path p = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(qy::text::os_error_text(ec.value()));
  return p;
}

std::optional<std::string> raw_home() {
  if (const char* h = std::getenv("HOME")) return std::string(h);
  return std::nullopt;
}

std::expected<Args, ParseEnd> parse_args(std::span<const std::string> args, const Surroundings& around) {
  const auto& env = around.env;
  const std::string home = qy::cli::env_or("HOME", kFallbackHome, env);
  const std::string defaults[] = {
      home + "/projects/velbrook/tasks", "runs", home + "/.local/bin/task-runner",
      home + "/.local/bin/task-enricher", "http://127.0.0.1:8800", "http://127.0.0.1:8850",
      home + "/projects/tmux/logs", "tasks", home + "/.local/bin/quarvis", "127.0.0.1", "8860",
  };
  std::vector<std::string> values;
  qy::cli::WalkRules rules;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    values.push_back(qy::cli::env_or(kSettings[i].var, defaults[i], env));
    rules.options.push_back({kSettings[i].option});
  }

  auto walked = qy::cli::walk(args, rules);
  if (!walked) return std::unexpected(ParseEnd{false, walked.error().message()});
  if (walked->help) return std::unexpected(ParseEnd{true, {}});
  for (std::size_t i = 0; i < std::size(kSettings); ++i)
    if (const std::string* v = walked->get(kSettings[i].option)) values[i] = *v;

  auto wd = around.cwd();
  if (!wd) return std::unexpected(ParseEnd{false, "no working directory: " + wd.error()});
  auto expand = [&](const std::string& text) { return qy::cli::expand_home(text, around.home); };
  auto absolute = [&](const std::string& text) {
    Path p = expand(text);
    if (p.empty()) return *wd;
    return p.is_absolute() ? p : *wd / p;
  };

  Args a;
  a.tasks_dir = absolute(values[0]);
  a.runs_dir = absolute(values[1]);
  a.task_runner = values[2];
  a.task_enricher = values[3];
  a.nagios_url = strip_trailing_slashes(values[4]);
  a.task_browser_url = strip_trailing_slashes(values[5]);
  a.tmux_logs = expand(values[6]);
  a.shmem_tasks_pool = values[7];
  a.shmem_client = expand(values[8]).string();
  a.host = values[9];
  // A value given by its variable is named by it.
  auto name = [&](std::size_t i) -> std::string {
    if (walked->get(kSettings[i].option) || !env(kSettings[i].var)) return std::string(kSettings[i].option);
    return kSettings[i].var;
  };
  auto port = qy::cli::port_setting(name(10), values[10]);
  if (!port) return std::unexpected(ParseEnd{false, port.error()});
  a.port = *port;
  // The two outside pages: an http(s) URL, or empty for none.
  for (std::size_t i : {std::size_t{4}, std::size_t{5}})
    if (!strip_trailing_slashes(values[i]).empty())
      if (auto u = qy::cli::url_setting(name(i), values[i], qy::cli::kWebSchemes); !u)
        return std::unexpected(ParseEnd{false, u.error()});
  return a;
}

App make_app_state(const Args& args, const qy::cli::EnvLookup& env) {
  App app{args.tasks_dir,        args.runs_dir,  args.task_runner,      args.task_enricher,
          args.nagios_url,       args.task_browser_url, args.tmux_logs, args.shmem_tasks_pool,
          args.shmem_client,     {}};
  app.origins = qy::cli::env_or("DROVEMARK_ORIGINS", "", env);
  app.browser = qy::cli::env_or("DROVEMARK_BROWSER", "/usr/bin/google-chrome", env);
  return app;
}

std::string usage_text() {
  return "drovemark \u2014 blinkenlights + tmux/asciinema capture for task dirs\n"
         "\n"
         "USAGE:\n"
         "  drovemark [--tasks-dir DIR] [--runs-dir DIR] [--host ADDR] [--port N]\n"
         "            [--task-runner FILE] [--task-enricher FILE] [--shmem-client FILE]\n"
         "            [--shmem-pool NAME] [--nagios URL] [--task-browser URL] [--tmux-logs DIR]\n"
         "\n"
         "Runs need tmux and asciinema on PATH; graphical runs also Xvfb, mitmdump and\n"
         "a browser (DROVEMARK_BROWSER).\n"
         "\n";
}

std::vector<std::string> start_warnings(const App& app, const qy::cli::EnvLookup& env) {
  using qy::cli::Needs;
  struct Row {
    std::string_view setting;
    Path path;
    Needs needs;
    std::string_view consequence;
  };
  const Row rows[] = {
      {"--tasks-dir", app.tasks_dir, Needs::folder, "no task is listed"},
      {"--runs-dir", app.runs_dir, Needs::makeable_folder, "no run can start and no event is kept"},
      {"--tmux-logs", app.tmux_logs, Needs::makeable_folder, "no run can start"},
      {"tmux", "tmux", Needs::program, "no run can start"},
      {"asciinema", "asciinema", Needs::program, "no run can start: each records through it"},
      {"--task-runner", app.task_runner, Needs::program, "agent runs, schedules and the planner report its failure"},
      {"--task-enricher", app.task_enricher, Needs::program, "enrichment reports its failure"},
      {"--shmem-client", app.shmem_client, Needs::program, "shared-memory reads report their failure"},
      {"DROVEMARK_BROWSER", app.browser, Needs::program, "graphical runs fail"},
  };
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // An outside program no setting names is named alone.
    if (r.setting == r.path.string()) {
      if (auto why = qy::cli::missing_reason(r.path, r.needs, env))
        out.push_back("drovemark: warning: " + std::string(r.setting) + ": " + *why + "; " + std::string(r.consequence));
    } else if (auto w = qy::cli::missing_warning(r.setting, r.path, r.needs, r.consequence, env)) {
      out.push_back("drovemark: " + *w);
    }
  }
  return out;
}

std::vector<std::string> banner_lines(const Args& a) {
  return {
      "\U0001F7E6 Drovemark \u2014 http://" + a.host + ":" + std::to_string(a.port),
      "   tasks_dir=" + a.tasks_dir.string(),
      "   task_runner=" + a.task_runner,
      "   task_enricher=" + a.task_enricher,
      "   tmux_logs=" + a.tmux_logs.string(),
      "   runs_dir=" + a.runs_dir.string(),
      "   shmem_tasks_pool=" + a.shmem_tasks_pool,
      "   POST /api/start {name, gui:false}  \u2014 tmux + asciinema",
      "   POST /api/start {name, gui:true}   \u2014 + Xvfb + Chrome + mitmdump",
      "   GET  /api/schedule?limit=N    \u2014 task-runner schedule (planner's ranked order)",
      "   GET  /api/planner/dry-run     \u2014 task-runner planner --dry-run (oracle, no changes)",
      "   GET  /                              \u2014 blinkenlights GUI (proxied by nginx)",
  };
}

}  // namespace drovemark
