#include "drovemark/bridge.hpp"

#include <algorithm>
#include <system_error>

#include "drovemark/events.hpp"
#include "drovemark/forms.hpp"
#include "drovemark/runs.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace drovemark {

namespace {

std::string text_or_empty(std::string bytes) {
  return qy::text::is_valid_utf8(bytes) ? std::move(bytes) : std::string();
}

}  // namespace

std::expected<RunResult, std::string> run_bounded(const std::vector<std::string>& argv, const RunBounds& bounds) {
  if (argv.empty()) return RunResult{"", -1, "empty argv"};
  qy::proc::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.search_path = true;
  cmd.may_start_server = bounds.starts_server;
  qy::proc::RunOptions opts;
  opts.timeout = bounds.limit;
  opts.stop_at_exit = true;
  opts.exit_grace = bounds.exit_grace;
  opts.stdout_cap = bounds.cap;
  opts.stderr_cap = bounds.cap;
  auto out = qy::proc::run(cmd, opts);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return RunResult{"", -1, "timeout"};
  int code = out->status.code ? *out->status.code : -1;
  return RunResult{text_or_empty(std::move(out->out.bytes)), code, text_or_empty(std::move(out->err.bytes))};
}

std::expected<RunResult, std::string> run_limited(const std::vector<std::string>& argv, unsigned seconds) {
  return run_bounded(argv, {.limit = std::chrono::seconds(seconds)});
}

std::string iso_of(std::chrono::system_clock::time_point t) {
  if (t < std::chrono::system_clock::time_point{}) t = {};
  return qy::text::rfc3339_micros(t);
}

std::string now_iso() { return iso_of(std::chrono::system_clock::now()); }

qy::http::Response enrich(const App& app, const Json& body) {
  std::string target = member_text(body, "dir");
  if (target.empty()) target = member_text(body, "name");
  bool dry = false;
  if (auto it = body.find("dry_run"); body.is_object() && it != body.end()) {
    if (it->is_boolean()) dry = it->get<bool>();
    else if (it->is_number()) dry = it->get<double>() != 0.0;
    else if (it->is_string()) dry = !it->get_ref<const std::string&>().empty();
  }
  if (auto bad = bad_task_name(target)) return *bad;
  std::vector<std::string> argv{app.task_enricher, "enrich"};
  if (!target.empty()) {
    argv.push_back("--dir");
    argv.push_back((app.tasks_dir / target).string());
  } else {
    argv.push_back("--tasks-dir");
    argv.push_back(app.tasks_dir.string());
  }
  if (dry) argv.push_back("--dry-run");
  auto r = run_limited(argv, 600);
  if (!r || (r->code == -1 && r->err == "timeout")) return server_error();
  if (!target.empty()) write_event(app.runs_dir, target, "enriched");
  else write_event(app.runs_dir, "system", "enrich_all_invoked");
  return json_response(200, Json{{"invoked", qy::text::join(argv, " ")},
                                 {"ok", r->code == 0},
                                 {"stderr", std::string(qy::text::last_chars(r->err, 4000))},
                                 {"stdout", std::string(qy::text::last_chars(r->out, 4000))}});
}

std::expected<Json, std::string> telemetry(const App& app) {
  Json events = Json::array();
  std::optional<std::string> error;
  std::error_code ec;
  if (std::filesystem::is_directory(app.runs_dir, ec)) {
    for (const auto& task : run_ids_newest_first(app.runs_dir)) {
      std::vector<std::string> logs;
      for (const auto& run : run_ids_newest_first(app.runs_dir / task)) {
        auto p = app.runs_dir / task / run / "events.jsonl";
        std::error_code fe;
        if (std::filesystem::is_regular_file(p, fe)) logs.push_back(p.string());
      }
      std::sort(logs.begin(), logs.end(), std::greater<>());
      if (logs.size() > 5) logs.resize(5);
      for (const auto& log : logs) {
        auto text = qy::fs::read_file(log);
        if (!text) {
          error = log + ": " + text.error();
          continue;
        }
        if (!qy::text::is_valid_utf8(*text)) {
          error = log + ": not valid UTF-8";
          continue;
        }
        auto lines = qy::text::split_lines(*text);
        std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
        for (std::size_t i = from; i < lines.size(); ++i)
          if (auto v = qy::json::parse(lines[i])) events.push_back(std::move(*v));
      }
    }
  }
  Json out{{"local_events", std::move(events)}, {"shmem", Json::array()}};
  if (error) out["local_events_error"] = *error;
  auto ask = [&](const char* verb) -> std::expected<std::optional<RunResult>, std::string> {
    const std::vector<std::string> argv{app.shmem_client, "--pool", app.shmem_tasks_pool, verb};
    auto r = run_bounded(argv, {.limit = app.shmem_limit});
    if (!r) return std::optional<RunResult>();
    if (r->code == -1 && r->err == "timeout")
      return std::unexpected("shared-memory client timed out after " + std::to_string(app.shmem_limit.count()) +
                             " ms: " + qy::text::join(argv, " "));
    return std::optional<RunResult>(std::move(*r));
  };
  auto stats = ask("stats");
  if (!stats) return std::unexpected(std::move(stats.error()));
  if (*stats && (*stats)->code == 0)
    if (auto v = qy::json::parse((*stats)->out)) out["shmem_stats"] = std::move(*v);
  auto keys = ask("ls");
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (*keys && (*keys)->code == 0) {
    std::vector<std::string> kept;
    for (auto line : qy::text::split_lines((*keys)->out))
      if (line.starts_with("task-run/")) kept.emplace_back(line);
    if (kept.size() > 50) kept.erase(kept.begin(), kept.end() - 50);
    out["shmem_keys"] = kept;
  }
  return out;
}

}  // namespace drovemark
