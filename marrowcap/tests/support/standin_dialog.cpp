/*
 * Runs a loopback HTTP server whose single fallback handler answers every request from the current
 * DialogConfig. The constructor builds the server over make_app(), and the handler logs each
 * request, applies the path overrides, checks the bearer and then plays the built-in route. One
 * mutex guards the config, the request log and the last capture, so a test can swap the config or
 * read the log between answers. The server must go before those members do, since its handler
 * reaches them through this.
 */
#include "marrowcap/tests/support/standin_dialog.hpp"

#include <fstream>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace marrowcap::testing {

namespace {

using qy::http::Request;
using qy::http::Response;

// The state route below nests its address as state.base, so s.base is undefined in the script and
// the second choice fills the span.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Zantor — Launch Server</title></head>
<body>
<h1>Launch Server</h1>
<div id="creds"></div>
<div id="mock">worker: <span id="mockBase">(loading)</span></div>
<button id="btnDeploy">Deploy</button>
<script>
(function () {
  var token = sessionStorage.getItem("launchToken") || "";
  var auth = { headers: { authorization: "Bearer " + token } };
  fetch("/api/credentials", auth).then(function (r) { return r.json(); }).then(function (list) {
    var box = document.getElementById("creds");
    list.forEach(function (c) {
      var row = document.createElement("div");
      row.className = "credrow";
      row.textContent = c.name;
      box.appendChild(row);
    });
  });
  fetch("/api/mock-x-api/state", auth).then(function (r) { return r.json(); }).then(function (s) {
    document.getElementById("mockBase").textContent = s.base || (s.state && s.state.base) || "";
  });
})();
</script>
</body></html>
)HTML";

// Must come before each in["key"] lookup: that operator throws on a JSON array and inserts a null
// entry when the key is absent.
bool has(const nlohmann::json& j, const char* k) { return j.is_object() && j.contains(k); }

}  // namespace

StandinDialog::StandinDialog(DialogConfig config) : config_(std::move(config)) {
  server_ = std::make_unique<qy::testing::LoopbackServer>(make_app());
}

// Drops the server while the mutex, config and log that its handler uses still exist.
StandinDialog::~StandinDialog() { server_.reset(); }

// Affects requests that take the lock afterwards; the log and the stored capture are kept.
void StandinDialog::set_config(DialogConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

DialogConfig StandinDialog::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// Returns a copy, so a test can walk it while the handler goes on appending.
std::vector<SeenRequest> StandinDialog::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void StandinDialog::clear_requests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

std::string StandinDialog::page() { return std::string(kPage); }

qy::http::App StandinDialog::make_app() {
  qy::http::Router r(qy::http::RouterOptions::satellite());
  r.fallback([this](Request& req) {
    // The body is read before the lock is taken, so a slow client does not block other requests.
    // The limit passed is 1 MiB, and a failed read counts as an empty body.
    std::string body = req.read_all(1u << 20).value_or("");
    // Held until the answer is built, because c refers to config_ itself. Nothing called below may
    // lock mu_ again, so config() and requests() are off limits here.
    std::unique_lock lock(mu_);
    // Logged before any decision, so refused and overridden requests show up too.
    seen_.push_back({req.method, req.path, std::string(req.header("authorization").value_or("")), body});
    const DialogConfig& c = config_;
    const bool authed = req.header("authorization").value_or("") == "Bearer " + c.token;
    // server_ is still null while the constructor is creating the server.
    const std::string base = server_ ? server_->base_url() : "";

    if (req.method == "GET") {
      // Overrides run before the bearer check, so they also answer callers without a token. The
      // first match wins: a path in both redirects and get_bodies gets the 302.
      if (auto it = c.redirects.find(req.path); it != c.redirects.end()) return Response::redirect(it->second, 302);
      if (auto it = c.get_statuses.find(req.path); it != c.get_statuses.end()) return Response::empty(it->second);
      if (auto it = c.get_bodies.find(req.path); it != c.get_bodies.end())
        return req.path == "/" ? Response::html(200, it->second) : Response::json(200, it->second);
      if (req.path == "/") return Response::html(200, std::string(kPage));
      if (req.path == "/health") return Response::json(200, R"({"ok":true,"port":)" + std::to_string(port()) + "}");
      if (req.path == "/worker/health") return Response::json(200, qy::json::dump(nlohmann::json{{"mode", c.worker_mode}}));
      // Without the bearer, an unknown path under /api/ gets this status, while one outside it
      // gets the 404 below.
      if (req.path.starts_with("/api/") && !authed) return Response::json(c.unauthorized, R"({"error":"unauthorized"})");
      if (req.path == "/api/credentials") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& n : c.credential_names) list.push_back({{"hasToken", true}, {"name", n}});
        return Response::json(200, qy::json::dump(list));
      }
      if (req.path == "/api/history") return Response::json(200, c.history);
      if (req.path == "/api/nodes") return Response::json(200, c.nodes);
      if (req.path == "/api/mock-x-api/state")
        return Response::json(
            200, qy::json::dump(nlohmann::json{{"state", {{"ok", true}, {"mode", c.state_mode}, {"base", base + "/worker"}}}}));
      if (req.path == "/api/dom-capture") {
        // The ts is a counter and not a clock: "1" after the first stored POST, "2" after the
        // second, even for identical markup.
        if (!capture_html_) return Response::json(404, R"({"error":"no capture yet"})");
        return Response::json(
            200, qy::json::dump(nlohmann::json{{"html", *capture_html_}, {"ts", std::to_string(capture_serial_)}}));
      }
      return Response::json(404, R"({"error":"not found"})");
    }

    if (req.method != "POST") return Response::empty(405);
    // An overridden POST stops here, so one to /api/dom-capture stores nothing.
    if (auto it = c.post_statuses.find(req.path); it != c.post_statuses.end()) return Response::empty(it->second);
    if (!authed) return Response::json(c.unauthorized, R"({"error":"unauthorized"})");
    if (req.path == "/api/dom-capture") {
      capture_html_ = body;
      ++capture_serial_;
      return Response::json(200, R"({"ok":true})");
    }
    // A body that does not parse becomes JSON null, which fails each has() check and ends in a
    // refusal.
    nlohmann::json in = qy::json::parse(body).value_or(nlohmann::json());
    auto refuse = [&](int status) {
      if (c.leave_temp_config_in && req.path == "/api/deploy") std::ofstream(*c.leave_temp_config_in / ".launch-probe.toml") << "x";
      return Response::json(status, R"({"error":"refused"})");
    };
    if (req.path == "/api/deploy") {
      // Only the JSON boolean passes; "true" or 1 is refused. This check precedes the credential
      // lookup, so an unconfirmed deploy with an unknown credential gets the invalid status.
      if (!has(in, "confirm") || in["confirm"] != true) return refuse(c.invalid);
      std::string cred = has(in, "credential") && in["credential"].is_string() ? in["credential"].get<std::string>() : "";
      bool known = false;
      for (const auto& n : c.credential_names) known = known || n == cred;
      if (!known) return refuse(c.unknown_credential);
      return Response::json(200, qy::json::dump(nlohmann::json{{"ok", true}, {"url", c.deployed_url}}));
    }
    if (req.path == "/api/preview")
      return has(in, "credential") && has(in, "name") ? Response::json(200, "{}") : refuse(c.invalid);
    if (req.path == "/api/nodes/delete")
      return has(in, "confirm") && in["confirm"] == true ? Response::json(200, "{}") : refuse(c.invalid);
    if (req.path == "/api/verify") {
      bool url = has(in, "url") && in["url"].is_string() && !in["url"].get<std::string>().empty();
      return url ? Response::json(200, R"({"waiting":true})") : refuse(c.invalid);
    }
    // An accepted mode is not stored; the health and state routes keep reporting the config's
    // values.
    if (req.path == "/api/mock-x-api/mode") {
      std::string mode = has(in, "mode") && in["mode"].is_string() ? in["mode"].get<std::string>() : "";
      return mode == "canned" || mode == "live" ? Response::json(200, "{}") : refuse(c.invalid);
    }
    return Response::json(404, R"({"error":"not found"})");
  });
  return qy::http::App::satellite(std::move(r));
}

}  // namespace marrowcap::testing
