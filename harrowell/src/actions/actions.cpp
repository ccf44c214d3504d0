/*
 * Turns a requested action and its parameters into a child process, a JSON result and a telemetry
 * line. run_action first asks refusal, then has command_line build argv, runs it under the limit
 * for its kind and fills the result from how the child ended. Completed and timed-out runs then
 * pass through record_config and append_record; refused, unstartable and dropped ones return
 * earlier. The helpers read parameters through param, where a null pointer means the key is
 * absent.
 */
#include "harrowell/src/actions/actions.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

// Drained to the end, but only this much of each stream is kept.
constexpr std::size_t kKeptOutput = 1u << 20;
constexpr std::size_t kStdoutTail = 20000;
constexpr std::size_t kStderrTail = 8000;

// The pointer leads into the map, so it holds only while the map is alive and the entry stays.
const std::string* param(const Params& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

// Matching is exact: "True" does not pass for "true", and an absent parameter matches nothing.
bool is_one_of(const std::string* v, std::initializer_list<std::string_view> accepted) {
  if (!v) return false;
  for (auto a : accepted)
    if (*v == a) return true;
  return false;
}

// Present, not empty and not an option itself.
bool plain_value(const std::string* v) { return v && !v->empty() && v->front() != '-'; }

std::string program_path(const std::filesystem::path& tools, std::string_view file) {
  return qy::text::utf8_lossy((tools / std::string(file)).string());
}

// Trailing white space removed; past max bytes, "…" and the end from a
// character boundary on.
std::string output_tail(std::string_view text, std::size_t max) {
  // Trimming comes before the length test, so trailing blank lines take nothing from the limit.
  // The mark adds three bytes on top of max.
  std::string_view t = qy::text::trim_end(text);
  if (t.size() <= max) return std::string(t);
  return "\xE2\x80\xA6" + std::string(qy::text::tail_bytes(t, max));
}

std::int64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Ties the enum's order to ActionLimits: a new or moved kind needs its limit at the same place.
std::size_t index_of(Action::Kind k) { return static_cast<std::size_t>(k); }

}  // namespace

std::string Action::name() const {
  switch (kind) {
    case Kind::audit: return "audit";
    case Kind::check: return "check";
    case Kind::dry_run: return "dry-run";
    case Kind::onboard: return "onboard";
    case Kind::recent: return "recent";
    case Kind::refresh: return "refresh";
    case Kind::tool: return tool;
  }
  return "";
}

std::optional<std::uint64_t> param_number(std::string_view text) {
  auto v = qy::text::parse_unsigned<std::uint64_t>(text);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> refusal(const Action& action, const Params& params) {
  std::uint64_t size = 0;
  // Text that is not a number leaves size at 0, just as an absent parameter does, and then no
  // confirmation is asked. Being first, this check also answers for a tool request that lacks both
  // confirm and approve.
  if (const std::string* s = param(params, "size_gb"))
    if (auto n = param_number(*s)) size = *n;
  const std::string* confirm = param(params, "confirm");
  if (size > 0 && !(confirm && *confirm == "true"))
    return fmt::format("size threshold {} GB set, add confirm=true to proceed", size);
  if (action.kind == Action::Kind::tool && !is_one_of(param(params, "approve"), {"1", "yes", "true"}))
    return fmt::format("approval required to run tool {}", action.tool);
  return std::nullopt;
}

std::vector<std::string> command_line(const Action& action, std::string_view repo, const Params& params,
                                      const std::filesystem::path& tools) {
  using K = Action::Kind;
  const std::string r(repo);
  switch (action.kind) {
    case K::audit:
      return {program_path(tools, "check-onboarded.sh"), "--problems", "--summary", "--no-mirrors"};
    case K::check: return {program_path(tools, "check-onboarded.sh"), r, "--deep"};
    case K::dry_run: return {program_path(tools, "onboard-recent-repos.sh"), "--dry-run", r};
    case K::onboard: return {program_path(tools, "onboard-recent-repos.sh"), r};
    case K::recent: {
      std::vector<std::string> argv = {"time-tools", "--dry-run", "onboard-recent"};
      // A value starting with a dash is dropped, since the program could take it for an option;
      // "-rf" as owner adds nothing.
      if (const std::string* v = param(params, "since"); plain_value(v)) argv.insert(argv.end(), {"--since", *v});
      if (is_one_of(param(params, "stars_only"), {"1", "true"})) argv.emplace_back("--stars-only");
      if (is_one_of(param(params, "forks_only"), {"1", "true"})) argv.emplace_back("--forks-only");
      if (const std::string* v = param(params, "owner"); plain_value(v)) argv.insert(argv.end(), {"--owner", *v});
      return argv;
    }
    case K::refresh: {
      std::vector<std::string> argv = {program_path(tools, "refresh-repos.sh")};
      if (is_one_of(param(params, "force"), {"1", "yes", "true"})) argv.emplace_back("--force");
      // The number is parsed only as a test; the text goes on as received, so "+7" and "004" keep
      // their form.
      if (const std::string* v = param(params, "recent"); v && param_number(*v))
        argv.insert(argv.end(), {"--recent", *v});
      if (const std::string* v = param(params, "jobs"); v && param_number(*v)) argv.insert(argv.end(), {"--jobs", *v});
      return argv;
    }
    case K::tool: return {program_path(tools, action.tool)};
  }
  return {};
}

nlohmann::json record_config(const Params& params) {
  nlohmann::json config = nlohmann::json::object();
  // approve and force are not in this list, so the record's config does not show them.
  for (const char* key : {"jobs", "since", "owner", "recent", "size_gb", "confirm", "stars_only", "forks_only"})
    if (const std::string* v = param(params, key)) config[key] = *v;
  return config;
}

std::expected<void, std::string> append_record(const std::filesystem::path& log, const nlohmann::json& record) {
  // One write of the whole line, so a reader never sees two records mixed;
  // a link planted at the log is refused, not written through.
  return qy::fs::append_file_nofollow(log, qy::json::dump(record) + "\n", {.mode = 0666});
}

nlohmann::json run_action(const Action& action, const RunContext& ctx, const std::string& repo,
                          const Params& params) {
  const std::string name = action.name();
  // Refused before the clock and the child start, hence the fixed 0 and the empty argv.
  if (auto no = refusal(action, params))
    return {{"action", name}, {"argv", nlohmann::json::array()}, {"elapsed_ms", 0}, {"error", *no}, {"repo", repo}};

  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::string> argv = command_line(action, repo, params, ctx.tools);
  const auto elapsed = [&t0] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  };
  // argv[0] exists because command_line gives each kind at least a program; the rest are its
  // arguments.
  qy::proc::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  // Only time-tools is looked up, and in the child's PATH.
  cmd.search_path = action.kind == Action::Kind::recent;
  cmd.cwd = ctx.home;
  cmd.env.set("PATH", ctx.search_path);
  // Without a token the variable is still set, to an empty string.
  cmd.env.set("GITHUB_TOKEN", ctx.github_token.value_or(""));
  const auto limit = ctx.limits[index_of(action.kind)];
  qy::proc::RunOptions opts;
  opts.stdin_fd = 0;
  opts.stdout_cap = kKeptOutput;
  opts.stderr_cap = kKeptOutput;
  // The end of each stream is what the result shows, so the end is what must survive the cap.
  opts.stdout_keep = qy::proc::Keep::tail;
  opts.stderr_keep = qy::proc::Keep::tail;
  opts.timeout = limit;
  if (ctx.dropped) opts.cancel = ctx.dropped;
  auto out = qy::proc::run(cmd, opts);

  nlohmann::json doc = {{"action", name}, {"argv", argv}, {"repo", repo}};
  if (!out) {
    doc["elapsed_ms"] = elapsed();
    doc["error"] = fmt::format("could not exec {}: {}", argv[0], out.error());
    return doc;
  }
  doc["elapsed_ms"] = elapsed();
  if (out->cancelled) {
    // The client went away: its child is gone and it leaves no record.
    doc["error"] = "the request was dropped; the script was killed";
    return doc;
  }
  // Stays null when the child was killed at its limit or ended by a signal, which yields no exit
  // code.
  nlohmann::json exit = nullptr;
  bool ok = false;
  if (out->timed_out) {
    doc["error"] = "timed out; the script was killed";
    doc["timeout_s"] = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  } else {
    if (out->status.code) exit = *out->status.code;
    ok = out->status.success();
    doc["exit"] = exit;
    doc["ok"] = ok;
    // Invalid bytes are replaced before cutting, so the limit counts the replaced text: one bad
    // byte becomes the three of U+FFFD.
    doc["stdout"] = output_tail(qy::text::utf8_lossy(out->out.bytes), kStdoutTail);
    doc["stderr"] = output_tail(qy::text::utf8_lossy(out->err.bytes), kStderrTail);
  }
  // elapsed_ms is copied from the result rather than measured again, so the two agree. Output is
  // not recorded.
  nlohmann::json record = {{"action", name},          {"argv", argv}, {"config", record_config(params)},
                           {"elapsed_ms", doc["elapsed_ms"]}, {"exit", exit}, {"ok", ok},
                           {"repo", repo},            {"ts", unix_seconds()}};
  // The cache directory may not exist yet on a fresh install (the stores
  // make it on their first save): a record is not lost for that.
  if (ctx.telemetry_log.has_parent_path()) (void)qy::fs::make_dirs(ctx.telemetry_log.parent_path(), 0700);
  // A failed directory creation is not reported on its own; it shows up here when the append
  // fails. Either way the result goes back unchanged.
  if (auto w = append_record(ctx.telemetry_log, record); !w) {
    std::string line = "telemetry write failed: " + w.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return doc;
}

}  // namespace harrowell
