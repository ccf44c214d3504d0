/*
 * Answers scrutel's HTTP requests. make_app registers one fallback handler, so dispatch_route gets
 * each request: it checks the method against allowed_methods, then passes reads to get and posts
 * to post. Handlers that need findings load them for that request, so an edited file shows without
 * a restart. Reads render the HTML page or return JSON; the two actions look up the posted id
 * among the findings and store their result through change_state, handing it the App's state lock.
 */
#include "scrutel/routes.hpp"

#include "lensamel/view.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "scrutel/files.hpp"
#include "scrutel/fix.hpp"

namespace scrutel {

using qy::http::Request;
using qy::http::Response;

Response json_body(int status, const nlohmann::json& value) {
  return Response::json(status, qy::json::dump(value, qy::json::Style::pretty));
}

Response not_found() {
  return Response::bytes(404, std::string(assets::not_found()), "text/html;charset=utf-8");
}

Response redirect_home() { return Response::redirect("/", 303); }

std::string url_decode(std::string_view text) { return qy::text::form_decode(text); }

// Works byte by byte in one pass, so an inserted "&" is not escaped again: "<" gives "&lt;", not
// "&amp;lt;". Multi-byte UTF-8 passes through unchanged, as its bytes match no case.
std::string esc_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

nlohmann::json error_json(std::string_view message) { return {{"ok", false}, {"error", message}}; }

// The view reads its own JSON values; hand it the same data as text.
struct ViewInput {
  lensamel::json::Arena arena;
  lensamel::json::Value value;
};

// Goes through JSON text: dumps the nlohmann value and parses it again into the arena. False means
// the view's parser refused the text; its error message is dropped.
bool to_view(const nlohmann::json& v, ViewInput& into) {
  const std::string text = qy::json::dump(v);
  lensamel::Buf error;
  return lensamel::json::parse(text.data(), text.size(), into.arena, into.value, error);
}

}  // namespace

std::string render_page(const App& app, const nlohmann::json& findings, const nlohmann::json& state) {
  ViewInput f, s;
  lensamel::Buf rows(640 * (findings.size() + 1)), counts;
  // If either conversion fails, rows and counts stay empty and the rest of the page is still
  // built.
  if (to_view(findings, f) && to_view(state, s)) {
    lensamel::rows_html(f.value, s.value, rows);
    lensamel::counts(f.value, s.value, counts);
  }
  const std::string_view tpl = assets::page();
  std::string out;
  out.reserve(tpl.size() + rows.size() + 256);
  // One pass over the template: text inserted from data is never scanned
  // for placeholders again.
  std::size_t at = 0;
  // Each round copies the text before the next "{{", then moves `at` past the placeholder. For
  // "a{{ROWS}}b", open is 1 and at becomes 1 + 8 = 9, leaving "b" for the final append.
  while (at < tpl.size()) {
    std::size_t open = tpl.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    std::string_view rest = tpl.substr(open);
    const auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    if (starts("{{ROWS}}")) {
      // The rows go in as markup without escaping, so rows_html has to deliver finished HTML; the
      // counts and the state directory are plain text and are escaped here.
      out.append(rows.data(), rows.size());
      at = open + 8;
    } else if (starts("{{COUNTS}}")) {
      out += esc_html(std::string_view(counts.data(), counts.size()));
      at = open + 10;
    } else if (starts("{{STATEDIR}}")) {
      out += esc_html(app.state_dir.string());
      at = open + 12;
    } else if (starts("{{LIVE}}")) {
      if (app.wasm) out += kLiveTag;
      at = open + 8;
    } else {
      // An unknown "{{" is kept as literal text. Moving past both braces is what lets the loop
      // advance.
      out += "{{";
      at = open + 2;
    }
  }
  out.append(tpl.substr(std::min(at, tpl.size())));
  return out;
}

// A non-string id becomes text so it can be compared and used as a state key: 7 gives "7", true
// gives "True", null gives "None". A payload that is no object, or has no id, gives an empty
// string.
std::string id_text(const nlohmann::json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("id");
  if (it == payload.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return qy::json::dump(*it);
}

namespace {

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Dispatches first and saves second, so a 500 from the save comes after the dispatch has already
// been tried. A dispatch that did not succeed is still stored and answered with 200, with "ok"
// false.
Response fix(const App& app, const std::string& id, const nlohmann::json& finding, bool form) {
  nlohmann::json entry = dispatch(app, id, finding);
  auto saved = change_state(app.state_dir, *app.state_lock, [&](nlohmann::json& state) { state[id] = entry; });
  if (!saved) return json_body(500, error_json(saved.error()));
  if (form) return redirect_home();
  // A missing or non-string member reads as "", so "window" and "error" are strings in the answer.
  const auto text = [&](const char* k) {
    auto it = entry.find(k);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return json_body(200, {{"ok", text("status") == "dispatched"},
                         {"state", entry},
                         {"window", text("window")},
                         {"error", text("error")}});
}

Response resolve(const App& app, const std::string& id, const nlohmann::json& payload, bool form) {
  nlohmann::json note = "";
  if (payload.is_object())
    if (auto it = payload.find("note"); it != payload.end()) note = *it;
  nlohmann::json entry;
  auto saved = change_state(app.state_dir, *app.state_lock, [&](nlohmann::json& state) {
    auto it = state.find(id);
    // Starts from the stored entry, so fields written by an earlier fix survive. The read and the
    // write share one change_state call; the note is replaced even when the payload has none, then
    // by "".
    entry = it != state.end() && it->is_object() ? *it : nlohmann::json::object();
    entry["status"] = "resolved";
    entry["note"] = note;
    entry["resolved_at"] = now_iso();
    state[id] = entry;
  });
  if (!saved) return json_body(500, error_json(saved.error()));
  if (form) return redirect_home();
  return json_body(200, {{"ok", true}, {"state", entry}});
}

// The order matters: a cross-site action is refused before its body is read, and the finding must
// exist before anything is dispatched or stored.
Response post(const App& app, Request& req) {
  const bool action = req.path == "/fix" || req.path == "/resolve";
  if (action && qy::http::is_cross_site(req)) return json_body(403, error_json("cross-site request refused"));
  auto body = req.read_all(kMaxBody);
  if (!body) {
    if (body.error().kind == qy::http::BodyError::too_large) return json_body(413, error_json("body too large"));
    return json_body(400, error_json("bad body: " + body.error().message));
  }
  nlohmann::json payload = nlohmann::json::object();
  bool form = false;
  auto type = req.header("Content-Type");
  // The match is a case-sensitive prefix, so a "; charset=..." suffix is accepted. A non-empty
  // body of any other type is parsed as JSON.
  if (type && printable_ascii(*type) && type->starts_with("application/x-www-form-urlencoded")) {
    if (!qy::text::is_valid_utf8(*body)) return json_body(400, error_json("bad form"));
    for (auto& [k, v] : qy::text::parse_form(*body)) payload[k] = v;
    form = true;
  } else if (!body->empty()) {
    auto parsed = qy::json::parse(*body);
    if (!parsed) return json_body(400, error_json("bad json"));
    payload = std::move(*parsed);
  }
  const std::string id = id_text(payload);
  auto findings = load_findings(app.findings);
  if (!findings) return json_body(500, error_json(findings.error()));
  // The result is used while `findings` is still in scope, so keep that variable alive until fix
  // or resolve returns.
  const nlohmann::json* finding = find_finding(*findings, id);
  if (!finding) return json_body(404, error_json("unknown finding: " + id));
  if (req.path == "/fix") return fix(app, id, *finding, form);
  if (req.path == "/resolve") return resolve(app, id, payload, form);
  return not_found();
}

Response get(const App& app, const Request& req) {
  const std::string& p = req.path;
  if (p == "/" || p == "/index.html") {
    auto findings = load_findings(app.findings);
    if (!findings) return json_body(500, error_json("findings.json unreadable"));
    return Response::html(200, render_page(app, *findings, load_state(app.state_dir)));
  }
  if (p == "/health") {
    auto findings = load_findings(app.findings);
    if (!findings) return json_body(500, error_json(findings.error()));
    return json_body(200, {{"ok", true}, {"findings", findings->size()}});
  }
  if (p == "/live.js") {
    Response r = Response::bytes(200, std::string(assets::live_js()), "text/javascript; charset=utf-8");
    // no-cache makes the browser revalidate the script before reusing a stored copy.
    r.header("Cache-Control", "no-cache");
    return r;
  }
  if (p == "/live.wasm") {
    if (!app.wasm) return json_body(404, error_json("no wasm build; start with --wasm FILE"));
    return Response::bytes(200, *app.wasm, "application/wasm");
  }
  if (p == "/findings.json") {
    auto findings = load_findings(app.findings);
    if (!findings) return json_body(500, error_json(findings.error()));
    return json_body(200, {{"findings", std::move(*findings)}});
  }
  if (p == "/state.json") return json_body(200, load_state(app.state_dir));
  return not_found();
}

}  // namespace

namespace {

// The methods a path answers, empty for a path this program does not serve.
std::string_view allowed_methods(std::string_view path) {
  for (std::string_view p : {"/", "/index.html", "/health", "/live.js", "/live.wasm", "/findings.json", "/state.json"})
    if (path == p) return "GET, HEAD";
  if (path == "/fix" || path == "/resolve") return "POST";
  return {};
}

}  // namespace

Response dispatch_route(const App& app, Request& req) {
  // A known path asked with a method it lacks is 405 naming the ones it has.
  const std::string_view allow = allowed_methods(req.path);
  // POST to "/" gives 405 with "GET, HEAD", and GET of "/fix" gives 405 with "POST". For an
  // unknown path `reads` has no effect, since the empty `allow` skips the refusal.
  const bool reads = allow == "POST" ? req.method == "POST" : req.method == "GET" || req.method == "HEAD";
  if (!allow.empty() && !reads) {
    Response refused = json_body(405, error_json("method not allowed"));
    refused.set_header("Allow", std::string(allow));
    return refused;
  }
  if (req.method == "GET" || req.method == "HEAD") return get(app, req);
  if (req.method == "POST") return post(app, req);
  return not_found();
}

qy::http::App make_app(std::shared_ptr<const App> app) {
  qy::http::Router router;
  // The handler holds its own shared_ptr copy, which keeps the App alive as long as the router can
  // call it.
  router.fallback([app](Request& req) { return dispatch_route(*app, req); });
  return qy::http::App::satellite(std::move(router));
}

}  // namespace scrutel
