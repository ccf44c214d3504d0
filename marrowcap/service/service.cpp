/*
 * Turns the command line and environment into settings and puts the proof engine behind HTTP
 * routes. The handlers share one AppState: a request for a proof passes the cross-site check, then
 * run_proof runs the engine outside its lock and lets callers that overlap share the result. The
 * finished report stays in the state, where /api/checks reads it without starting a run. JSON
 * answers go through json_response, while the dashboard is a fixed page whose form calls the proof
 * route.
 */
#include "marrowcap/service/service.hpp"

#include <stdexcept>

#include "lib/http/cross_site.hpp"
#include "lib/json/writer.hpp"

namespace marrowcap {

namespace {

using qy::http::Request;
using qy::http::Response;

// The page needs no script: the form's target is the iframe's name, so the browser loads the
// report into the frame. The two names must stay equal.
constexpr std::string_view kDashboard = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Lirrow — Zantor Launch Dialog Proof</title>
<style>
body { max-width: 900px; margin: 2em auto; background: #0a0a0a; color: #0f0; font-family: monospace; }
h1 { color: #ff8800; border-bottom: 2px solid #ff8800; }
nav { background: #111; border: 1px solid #0f0; padding: 0.5em; }
nav a { color: #0ff; text-decoration: none; margin-right: 1em; }
button { background: #ff8800; color: #000; border: none; border-radius: 4px; padding: 0.5em 1em; font-family: monospace; }
iframe { width: 100%; height: 420px; background: #111; border: 1px solid #0f0; }
</style>
</head>
<body>
<nav><a href="/">🏠 Home</a><a href="/tiles/goap">🎯 GOAP Tileserver</a><a href="/tiles/lirrow">🔙 Lirrow Tileserver</a></nav>
<h1>🎯 Lirrow — Zantor Launch Dialog Proof</h1>
<p>Press <b>Run Proof</b> to drive the Zantor dashboard (:3349) and verify credentials never reach the browser, mutations stay gated, loopback-only binding holds.</p>
<form method="GET" action="/api/proof" target="proof-out"><button type="submit">Run Proof</button></form>
<iframe name="proof-out" title="proof report"></iframe>
</body>
</html>
)HTML";

}  // namespace

std::string env_or(const char* name, std::string_view fallback, const qy::cli::EnvLookup& env) {
  return qy::cli::env_or(name, fallback, env);
}

std::expected<std::filesystem::path, std::string> default_tracker_dir(const qy::cli::EnvLookup& env) {
  // A relative or empty value counts as not set, and HOME is tried next. The empty test has to
  // come before front(), which is undefined on an empty string.
  if (auto x = env("XDG_STATE_HOME"); x && !x->empty() && x->front() == '/')
    return std::filesystem::path(*x) / "marrowcap";
  if (auto h = env("HOME"); h && !h->empty() && h->front() == '/')
    return std::filesystem::path(*h) / ".local/state/marrowcap";
  return std::unexpected(std::string("no state folder: set XDG_STATE_HOME or HOME to an absolute path"));
}

std::string_view usage_text() {
  return "usage: marrowcap [--port N] [--bind ADDR]\n"
         "\n"
         "Proves that the launch dialog at ZANTOR_BASE (http://127.0.0.1:3349) keeps its\n"
         "guards; serves the proof on 127.0.0.1:8843 (GET /api/proof runs one).\n"
         "  --port N            MARROWCAP_PORT   listen port (8843)\n"
         "  --bind/--host ADDR  MARROWCAP_BIND   listen address (127.0.0.1)\n"
         "Variables: ZANTOR_BASE, LAUNCH_DIALOG_TOKEN, MARROWCAP_ALLOWED_ORIGINS,\n"
         "LIRROW_ALLOW_LIVE_DEPLOY, VESPRIL_BROWSER (see docs/marrowcap.md).\n";
}

std::expected<Args, std::string> parse_args(const std::vector<std::string>& args, const qy::cli::EnvLookup& env) {
  Args out;
  // The environment is read before the options, so a bad MARROWCAP_PORT is an error even when a
  // good --port follows.
  if (auto p = env("MARROWCAP_PORT")) {
    auto port = qy::cli::port_setting("MARROWCAP_PORT", *p);
    if (!port) return std::unexpected(port.error());
    out.listen.port = *port;
  }
  if (auto b = env("MARROWCAP_BIND")) out.listen.address = *b;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port") {
      // The next argument is taken as the value whatever it looks like, and ++i steps over it:
      // "--bind --port" yields the address "--port".
      if (i + 1 >= args.size()) return std::unexpected("--port needs a value");
      auto p = qy::cli::port_setting("--port", args[++i]);
      if (!p) return std::unexpected(p.error());
      out.listen.port = *p;
    } else if (a == "--bind" || a == "--host") {
      if (i + 1 >= args.size()) return std::unexpected("--bind needs a value");
      out.listen.address = args[++i];
    } else {
      return std::unexpected("unrecognised argument " + a);
    }
  }
  return out;
}

Response json_response(int status, const nlohmann::json& value) {
  Response r = Response::json(status, qy::json::dump(value));
  r.header("X-Tile", "lirrow");
  return r;
}

std::string_view dashboard_page() { return kDashboard; }

AppState::AppState(std::string dialog_base, engine::RunConfig run, qy::http::CrossOrigin allowed)
    : base_(std::move(dialog_base)), run_(std::move(run)), allowed_(std::move(allowed)) {}

std::string AppState::dialog_base() const {
  std::shared_lock lock(base_mu_);
  return base_;
}

// The first caller sets running_ and does the work; those who come meanwhile wait on done_. mu_
// guards running_, finished_runs_, last_failed_ and last_, which change together when a run ends.
engine::ProofReport AppState::run_proof() {
  std::unique_lock lock(mu_);
  if (running_) {
    // Take the report of the run under way: the one that finishes next.
    std::uint64_t want = finished_runs_ + 1;
    // Waiting on the count and not on running_ matters: a new run may have set running_ again
    // before this thread wakes. A caller that arrives at count 3 wants 4, and goes on at 4 or
    // above.
    done_.wait(lock, [&] { return finished_runs_ >= want; });
    // After a failed run last_ may still hold an older report; the flag keeps a waiter from taking
    // that for the run it waited for.
    if (last_failed_ || !last_) throw std::runtime_error("the proof run failed");
    return *last_;
  }
  running_ = true;
  // The run takes long, so it goes without the lock: /api/checks can still read last_, and new
  // callers can join the wait. running_ alone keeps a second run out.
  lock.unlock();
  engine::ProofReport report;
  try {
    report = engine::run_zantor_proof(dialog_base(), run_);
  } catch (...) {
    // A failed run must be counted and running_ cleared too, or waiters would sleep on and later
    // callers would join them. last_ is left alone, so /api/checks goes on showing the previous
    // report.
    lock.lock();
    running_ = false;
    ++finished_runs_;
    last_failed_ = true;
    done_.notify_all();
    throw;
  }
  lock.lock();
  last_ = report;
  last_failed_ = false;
  running_ = false;
  ++finished_runs_;
  done_.notify_all();
  return report;
}

std::optional<engine::ProofReport> AppState::last_report() const {
  std::lock_guard lock(mu_);
  return last_;
}

nlohmann::json health_json(const std::string& base, const ProbeLimits& limits) {
  // A dialog that gives no answer leaves ok false, and the health route still answers 200:
  // "status" speaks for this service, "zantor_ok" for the dialog.
  auto answer = fetch_json(base, "/health", limits);
  bool ok = false;
  if (answer && answer->is_object()) {
    auto it = answer->find("ok");
    // The type is tested first because get<bool> throws on other types; the string "true"
    // therefore counts as not ok.
    ok = it != answer->end() && it->is_boolean() && it->get<bool>();
  }
  return {{"status", "up"}, {"tile", "lirrow"}, {"version", "0.1.0"}, {"zantor_base", base}, {"zantor_ok", ok}};
}

nlohmann::json checks_json(const engine::ProofReport& r) {
  nlohmann::json checks = nlohmann::json::array();
  // Only guard checks are listed and counted; the live deploy shows up as its overall flag.
  for (const auto& c : r.guard.checks) checks.push_back(engine::to_json(c));
  return {{"checks", checks},
          {"guard", r.guard.all_passed},
          {"guard_checks", r.guard.checks.size()},
          {"live_deploy", r.live_deploy.all_passed}};
}

qy::http::App make_app(std::shared_ptr<AppState> state, const qy::http::AllowedHosts& hosts) {
  qy::http::Router r(qy::http::RouterOptions::satellite());
  // Handlers hold the shared_ptr by value, which keeps the state alive as long as the routes.
  auto health = [state](Request&) { return json_response(200, health_json(state->dialog_base())); };
  r.get("/", health, {.outbound = true});
  r.get("/api/health", health, {.outbound = true});
  // The outbound mark is on the routes whose handlers go to the dialog; /api/checks answers from
  // memory and has none.
  r.get(
      "/api/proof",
      [state](Request& req) {
        // A run deploys, writes files and costs minutes: no page of another
        // site may start one from the operator's browser.
        if (qy::http::is_cross_site(req, state->allowed()))
          return json_response(403, {{"error", "cross-site request refused"}});
        return json_response(200, engine::to_json(state->run_proof()));
      },
      {.outbound = true});
  r.get("/api/checks", [state](Request&) {
    auto last = state->last_report();
    if (!last) return json_response(404, {{"error", "no proof run yet"}});
    return json_response(200, checks_json(*last));
  });
  // Built without json_response, so the page carries no X-Tile header.
  auto dashboard = [](Request&) { return Response::html(200, std::string(kDashboard)); };
  r.get("/dashboard", dashboard);
  r.get("/ui", dashboard);
  r.fallback([](Request& req) {
    return json_response(404, {{"error", "not found"}, {"path", req.path.empty() ? "/" : req.path}});
  });
  // Under "*" any page on the web could read the proof service's state.
  qy::http::App served(std::move(r), state->allowed().with_hosts(hosts));
  // Framing goes by the configured origins alone; the host names added above for reading answers
  // are not part of it.
  served.set_framing(state->allowed());
  return served;
}

}  // namespace marrowcap
