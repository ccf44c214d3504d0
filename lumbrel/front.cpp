/*
 * Decides what becomes of a request before a route sees it, and holds the parsing and answer
 * helpers for the routes. make_http_app hands requests to dispatch, which reads the body into an
 * Incoming, answers pre-flights, cross-site POSTs and failed token checks itself, and calls route
 * for the rest. Both token checks take the credential from presented_token and compare it with
 * same_secret. Unless the body could not be read, cors runs last on the answer. Incoming points at
 * the request's headers and must not outlive the request.
 */
#include "lumbrel/front.hpp"

#include <cctype>

#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "lumbrel/routes.hpp"

namespace lumbrel {

std::string normalised_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string("/") : std::string(path);
}

std::vector<std::string> segments(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view piece = p.substr(0, slash);
    // Empty pieces are dropped, so "/api//approvals/7f/decide" gives the same four pieces as the
    // path with single slashes.
    if (!piece.empty()) out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

// The bearer value, else the form field "token"; empty when neither.
std::string presented_token(const Incoming& in) {
  std::string presented;
  if (in.headers) {
    if (auto h = in.headers->get("authorization")) {
      std::string_view v = *h;
      if (qy::text::visible_ascii(v) && v.size() >= 7 && qy::text::ascii_lower(v.substr(0, 7)) == "bearer ")
        presented = std::string(qy::text::trim(v.substr(7)));
    }
  }
  // The query no longer carries a token (it ends up in logs and histories).
  if (presented.empty()) {
    // A body that is not valid UTF-8 is treated as an empty form, so it presents no token.
    std::string body = qy::text::is_valid_utf8(in.body) ? in.body : std::string();
    auto form = form_map(body);
    if (auto it = form.find("token"); it != form.end()) presented = it->second;
  }
  return presented;
}

// An empty value matches nothing, not even an empty secret. For equal lengths the differences of
// all bytes are collected before the answer, so the time taken does not tell where the first
// mismatch lies.
bool same_secret(const std::string& presented, const std::string& secret) {
  if (presented.empty() || presented.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  return diff == 0;
}

}  // namespace

bool authorized(const App& app, const Incoming& in) {
  // Without a configured token everyone passes here; dispatch still applies approver_ok to
  // decisions.
  if (app.token.empty()) return true;
  std::string presented = presented_token(in);
  return same_secret(presented, app.token) ||
         (!app.approver_token.empty() && same_secret(presented, app.approver_token));
}

bool is_decision(const Incoming& in, std::string_view norm) {
  if (in.method != "POST") return false;
  // "?decide=x" is a decision, "?run=a&decide=x" is not: a "run" parameter takes the request out
  // of this rule.
  if (norm == "/" || norm == "/api/ui") return !query_param(in, "run") && query_param(in, "decide").has_value();
  auto seg = segments(norm);
  return seg.size() == 4 && seg[0] == "api" && seg[1] == "approvals" && seg[3] == "decide";
}

bool approver_ok(const App& app, const Incoming& in) {
  return app.approver_token.empty() || same_secret(presented_token(in), app.approver_token);
}

bool loopback_origin(std::string_view origin) {
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    // The prefixes end in the colon, so a longer host name that merely begins with "localhost"
    // does not match, nor does an origin without a port.
    if (!origin.starts_with(host)) continue;
    std::string_view port = origin.substr(host.size());
    // At most five digits, and at least one, reach stoul, so it can neither throw nor overflow;
    // "65536" gets that far and fails the range check.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return std::stoul(std::string(port)) <= 65535;
  }
  return false;
}

void cors(const App& app, const Incoming& in, qy::http::Response& res) {
  if (!app.token.empty()) {
    res.set_header("access-control-allow-origin", "*");
  } else {
    // Drops a value the route may have set, so an origin that is not loopback gets no such field
    // at all.
    res.headers.remove("access-control-allow-origin");
    auto origin = in.headers ? in.headers->get("origin") : std::nullopt;
    if (origin && loopback_origin(*origin)) res.set_header("access-control-allow-origin", std::string(*origin));
    // Set even when no origin was allowed, so that a cache does not hand one origin's answer to
    // another.
    res.set_header("vary", "origin");
  }
  res.set_header("access-control-allow-methods", "GET, POST, OPTIONS");
  res.set_header("access-control-allow-headers", "Content-Type, Authorization");
}

qy::http::Response json_response(int status, const nlohmann::json& value) {
  // A status without three digits cannot go out as HTTP; the 0 of a default StartOutcome becomes
  // 500.
  if (status < 100 || status > 999) status = 500;
  qy::http::Response res(status);
  res.set_header("content-type", "application/json; charset=utf-8");
  res.body = qy::json::dump(value, qy::json::Style::pretty);
  return res;
}

qy::http::Response redirect(const std::string& location) {
  // 303 makes the browser fetch the location with GET, so reloading the page does not repeat the
  // POST.
  qy::http::Response res(303);
  res.set_header("location", location);
  return res;
}

std::optional<std::string> query_param(const Incoming& in, std::string_view name) {
  if (!in.has_query) return std::nullopt;
  std::string_view q = in.query;
  for (;;) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    auto eq = piece.find('=');
    std::string_view n = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Names are compared after decoding and the first match wins: "a=1&a=2" gives "1". A bare "a"
    // gives an empty string, not nullopt, so it counts as present.
    if (percent_decode(n) == name) return percent_decode(v);
    if (amp == std::string_view::npos) return std::nullopt;
    q.remove_prefix(amp + 1);
  }
}

std::string percent_decode(std::string_view bytes) { return qy::text::form_decode(bytes); }

std::string url_encode(std::string_view text) { return qy::text::percent_encode(text); }

std::map<std::string, std::string> form_map(std::string_view text) {
  std::map<std::string, std::string> out;
  for (;;) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    auto eq = piece.find('=');
    // Unlike query_param, a piece without "=" is ignored and the last duplicate wins:
    // "token=a&token=b" gives "b".
    if (eq != std::string_view::npos)
      out[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

nlohmann::json json_body(std::string_view bytes) {
  // With exceptions turned off, bad input comes back as a discarded value. That and anything but
  // an object, such as "[1]", becomes {}, so callers can look up fields without a check.
  auto v = nlohmann::json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::object();
  return v;
}

std::string str_field(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  // A member of another type reads like a missing one: the number 5 gives an empty string.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::pair<std::string, std::string>> split_headers(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // Only the header part is converted to valid UTF-8; the body keeps its exact bytes, starting
  // after the four of the blank line.
  return std::make_pair(qy::text::utf8_lossy(bytes.substr(0, at)), std::string(bytes.substr(at + 4)));
}

std::string head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 4, "abc€" (six bytes) is cut back to "abc" and the note says 3 bytes cut. The note
  // itself comes on top of limit.
  std::size_t keep = qy::text::floor_char_boundary(text, limit);
  return std::string(text.substr(0, keep)) + "\n\u2026 " + std::to_string(text.size() - keep) + " bytes cut";
}

// py_repr: single quotes, a backslash before a quote or backslash, escapes
// for control characters.
std::string py_repr(std::string_view s) {
  std::string out = "'";
  // Read as unsigned, since a signed byte from 0x80 up would be negative and fall under the
  // control test. Such bytes pass unchanged, which keeps UTF-8 intact; 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "'";
}

qy::http::Response dispatch(const std::shared_ptr<App>& app, qy::http::Request& req) {
  // The body whole before anything else; these refusals carry no
  // cross-origin fields.
  auto body = qy::http::buffered_body(req);
  if (!body) return body.error();
  Incoming in;
  in.method = req.method;
  in.path = req.path;
  in.query = req.query;
  // Taken from the raw target, so a path ending in a bare "?" counts as having a query, though an
  // empty one.
  in.has_query = req.target.find('?') != std::string::npos;
  in.headers = &req.headers;
  in.body = std::move(*body);

  std::string norm = normalised_path(in.path);
  qy::http::Response res;
  // Answered before the token rule, because browsers send pre-flights without the Authorization
  // field.
  if (in.method == "OPTIONS") {
    res = qy::http::Response(204);
  } else if (in.method == "POST" && qy::http::is_cross_site(req)) {
    // A page on another site must not start runs through the operator's browser.
    res = json_response(403, {{"error", "cross-site request refused"}});
  } else {
    // Only GET is open on the UI paths; a POST there needs the token, as it may start a run or
    // decide an approval.
    bool open = norm == "/health" || ((norm == "/" || norm == "/api/ui") && in.method == "GET");
    if ((!open && !authorized(*app, in)) || (is_decision(in, norm) && !approver_ok(*app, in)))
      res = json_response(401, {{"error", "missing or wrong token"}});
    else
      res = route(app, in, norm);
  }
  // Refusals get these fields too, so a page on a permitted origin can read the error.
  cors(*app, in, res);
  return res;
}

qy::http::App make_http_app(std::shared_ptr<App> app) {
  qy::http::Router router;
  // No route is registered, so the fallback receives every request the router gets; the captured
  // shared_ptr keeps the App alive as long as the handler.
  router.fallback([app](qy::http::Request& req) { return dispatch(app, req); });
  qy::http::App served(std::move(router), qy::http::CrossOrigin::none());
  // The paste server's pipeline card shows the front's UI in a frame of its
  // page when no base path puts the paste server's proxy in between.
  served.set_framing(qy::http::CrossOrigin::from_setting(qy::http::kPasteServerPages));
  return served;
}

}  // namespace lumbrel
