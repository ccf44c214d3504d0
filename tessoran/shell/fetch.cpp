#include "tessoran/shell/fetch.hpp"

#include <algorithm>

#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "tessoran/tiles/lean.hpp"

namespace tessoran {

namespace {

using qy::http::ClientErrorKind;
using qy::http::ClientRequest;

// Why a body is not UTF-8; the quick word-wise check first, since pastes
// of a megabyte are common.
std::optional<std::string> not_utf8(std::string_view s) {
  if (qy::text::is_valid_utf8(s)) return std::nullopt;
  return qy::http::utf8_error(s).value_or("invalid utf-8");
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

ClientRequest json_post(const std::string& url, const Json& body, std::uint64_t cap) {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = compact(body);
  r.max_declared_length = cap;
  r.max_body_length = cap;
  return r;
}

struct Worker {
  std::string_view route;     // "lean"
  std::vector<std::string_view> actions;
  std::string_view listed;    // "scan, build, disassemble"
  std::string_view unit;      // the systemd unit the hint names
  std::string App::*base;
  bool lean_page;             // html: report_page, else html_response
};

const Worker kLean{"lean", {"scan", "build", "disassemble"}, "scan, build, disassemble",
                   "dazu-provenor.service", &App::provenor, true};
const Worker kRust{"rust-eval", {"eval"}, "eval", "dazu-rust-worker.service", &App::rust_worker, false};

Response worker_action(const AppPtr& app, qy::http::Request& req, const Worker& w) {
  // They start builds and program runs: no foreign page may post them.
  if (auto no = qy::http::refuse_cross_site(req, app->allowed)) return *no;
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  const std::string action(req.param("action").value_or(""));
  const std::string id(req.param("id").value_or(""));
  if (std::find(w.actions.begin(), w.actions.end(), action) == w.actions.end())
    return plain(404, "no " + std::string(w.route) + " action named " + qy::text::debug_quoted(action) + " (" +
                          std::string(w.listed) + ")");
  auto paste = fetch_raw(*app, id);
  if (!paste) return plain(502, std::move(paste.error()));
  const std::string url = (*app).*(w.base) + "/" + action;
  auto sent = app->client.send(json_post(url, Json{{"source", std::move(*paste)}}, kWorkerCap),
                               app->limits.worker_action);
  if (!sent) {
    if (sent.error().kind == ClientErrorKind::too_large) return plain(502, "POST " + url + ": " + sent.error().message);
    return plain(502, "POST " + url + ": " + sent.error().message + " (is " + std::string(w.unit) + " running?)");
  }
  if (auto bad = not_utf8(sent->body)) return plain(502, "POST " + url + ": " + *bad);
  auto parsed = qy::json::parse(sent->body);
  if (!parsed)
    return plain(502, "POST " + url + ": worker answered " + std::to_string(sent->status) + " with non-JSON: " +
                          sent->body);
  auto f = query->find("format");
  if (f != query->end() && f->second == "html") {
    if (w.lean_page) return Response::html(200, tiles::lean::report_page(action, *parsed));
    return html_response(*parsed);
  }
  return json_response(200, *parsed);
}

}  // namespace

qy::http::ClientResult<qy::http::ClientResponse> HttpClient::send(
    qy::http::ClientRequest req, std::optional<std::chrono::milliseconds> own_limit) const {
  req.timeout = own_limit.value_or(limit);
  // The limit is for the whole exchange, connecting included.
  req.connect_timeout = std::min(req.connect_timeout, req.timeout);
  req.follow_redirects = true;
  req.max_redirects = kMaxRedirects;
  return client.send(req);
}

std::expected<std::string, std::string> fetch_raw(const App& app, std::string_view id) {
  const std::string clean = safe_id(id);
  if (clean.empty()) return std::unexpected("not a paste id: " + qy::text::debug_quoted(id));
  const std::string url = app.pastebin + "/raw/" + clean;
  ClientRequest req;
  req.url = url;
  req.max_declared_length = kPasteCap;
  req.max_body_length = kPasteCap;
  auto r = app.client.send(std::move(req));
  if (!r) return std::unexpected("GET " + url + ": " + r.error().message);
  if (auto bad = not_utf8(r->body)) return std::unexpected("GET " + url + ": " + *bad);
  if (r->status >= 200 && r->status <= 299) return std::move(r->body);
  return std::unexpected("GET " + url + ": HTTP " + std::to_string(r->status) + " \u2014 " +
                         std::string(qy::text::cut_chars(qy::text::trim(r->body), 200)));
}

Response forward(const App& app, const std::string& url, Json body, bool html) {
  auto r = app.client.send(json_post(url, body, kWorkerCap), app.limits.forward);
  if (!r) {
    if (r.error().kind == ClientErrorKind::too_large) return plain(502, "POST " + url + ": " + r.error().message);
    return plain(502, "POST " + url + ": " + r.error().message + " (is catenox running on :8874?)");
  }
  if (auto bad = not_utf8(r->body)) return plain(502, "POST " + url + ": " + *bad);
  const int status = r->status >= 100 && r->status <= 999 ? r->status : 502;
  auto own = r->header("content-type");
  std::string type = own && visible_ascii(*own) ? std::string(*own)
                                                : std::string(html ? kHtml : std::string_view("application/json"));
  Response out = Response::bytes(status, std::move(r->body), std::move(type));
  out.header("Cache-Control", "no-store");
  return out;
}

Response api_lean(const AppPtr& app, qy::http::Request& req) { return worker_action(app, req, kLean); }

Response api_rust_eval(const AppPtr& app, qy::http::Request& req) { return worker_action(app, req, kRust); }

}  // namespace tessoran
