#include "tessoran/shell/api.hpp"

#include <algorithm>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "tessoran/compose/backends.hpp"
#include "tessoran/shell/fetch.hpp"
#include "tessoran/tiles/analyse.hpp"

namespace tessoran {

namespace {

using qy::http::ClientErrorKind;
using qy::http::ClientRequest;

constexpr std::chrono::milliseconds kProbeLimit{2'000};
constexpr std::uint64_t kVizCap = 16ull << 20;

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::string> not_utf8(std::string_view s) {
  if (qy::text::is_valid_utf8(s)) return std::nullopt;
  return qy::http::utf8_error(s).value_or("invalid utf-8");
}

// The status of the answer's head; the body is never read.
std::expected<int, std::string> probe(const App& app, const std::string& url) {
  ClientRequest r;
  r.url = url;
  r.timeout = kProbeLimit;
  r.connect_timeout = std::min(r.connect_timeout, r.timeout);
  r.follow_redirects = true;
  r.max_redirects = kMaxRedirects;
  std::optional<int> status;
  auto got = app.client.client.stream(
      r, [](std::string_view) { return false; },
      [&status](const qy::http::ClientResponse& head) {
        status = head.status;
        return false;
      });
  if (status) return *status;
  if (got) return got->status;
  return std::unexpected(got.error().message);
}

std::expected<std::string, Response> query_base_path(const qy::http::QueryMap& query) {
  auto b = query.find("base_path");
  if (b == query.end() || b->second.empty()) return std::string();
  if (!acceptable_base_path(b->second)) return std::unexpected(base_path_refused(b->second));
  return b->second;
}

Response plugin_error(std::string message) { return json_response(500, Json{{"error", std::move(message)}}); }

// A JSON object whose every member is a string, or the reader's complaint.
std::expected<std::map<std::string, std::string>, std::string> string_object(std::string_view s) {
  auto v = qy::json::parse(s);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_object()) return std::unexpected(std::string("expected a JSON object, found ") + v->type_name());
  std::map<std::string, std::string> out;
  for (auto& [k, m] : v->items()) {
    if (!m.is_string())
      return std::unexpected("member " + qy::text::debug_quoted(k) + ": expected a string, found " + m.type_name());
    out.emplace(k, m.get<std::string>());
  }
  return out;
}

}  // namespace

Response api_compose(const AppPtr&, qy::http::Request& req) {
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  auto body = qy::http::text_body(req);
  if (!body) return std::move(body.error());
  auto id = query->find("paste_id");
  const std::string pid = id == query->end() ? std::string() : id->second;
  auto base = query_base_path(*query);
  if (!base) return std::move(base.error());
  const std::string bp = base->empty() ? forwarded_prefix(req.headers) : *base;
  const compose::Report report = compose::analyse(*body, pid, bp);
  Json value = compose::report_json(report);
  // A report that could not be written is a failure, whatever its flag says.
  if (value.is_object() && value.contains("error") && !value.contains("protocol")) return json_response(500, value);
  return json_response(report.ok ? 200 : 422, value);
}

Response api_compiler(const AppPtr& app, qy::http::Request& req) {
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  auto p = query->find("probe");
  const bool probing = p != query->end() && (p->second == "true" || p->second == "1");
  Json list = compose::backends_json(compose::backends());
  Json measured = Json::array();
  if (probing) {
    for (Json& entry : list) {
      if (!entry.is_object()) continue;
      auto u = entry.find("probe");
      if (u == entry.end() || !u->is_string()) continue;
      const std::string url = u->get<std::string>();
      auto got = probe(*app, url);
      if (got) {
        entry["reachable"] = true;
        entry["http"] = *got;
      } else {
        entry["reachable"] = false;
        entry["http"] = nullptr;
        entry["error"] = got.error();
      }
      auto n = entry.find("name");
      measured.push_back(
          {{"backend", n == entry.end() ? Json() : *n}, {"reachable", got.has_value()}, {"url", url}});
    }
  }
  return json_response(200, {{"backends", std::move(list)}, {"measured", std::move(measured)}, {"probed", probing}});
}

Response plugin_action(const AppPtr& app, qy::http::Request& req) {
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  auto body = qy::http::text_body(req);
  if (!body) return std::move(body.error());
  const std::string name(req.param("name").value_or(""));
  const std::string id(req.param("id").value_or(""));
  auto kinds = app->catalogue();
  auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const tiles::TilePtr& k) { return k->name() == name; });
  if (kind == kinds.end()) return plugin_error("plugin '" + name + "' not found");
  const tiles::Tile& tile = **kind;
  if (auto e = tile.plugin_error()) return plugin_error(std::string(*e));
  auto type = req.header("content-type");
  const bool form = type && visible_ascii(*type) &&
                    type->find("application/x-www-form-urlencoded") != std::string_view::npos;
  const std::string_view trimmed = qy::text::trim(*body);
  std::map<std::string, std::string> params;
  if (trimmed.empty()) {
  } else if (form) {
    params = form_map(trimmed);
  } else {
    auto obj = string_object(trimmed);
    if (!obj) return text("body is not a JSON object of strings: " + obj.error());
    params = std::move(*obj);
  }
  auto f = query->find("format");
  const bool html = f != query->end() && f->second == "html";
  auto a = params.find("action");
  const std::string action = a == params.end() ? "detect" : a->second;
  std::string base;
  auto qb = query->find("base_path");
  auto pb = params.find("base_path");
  if (qb != query->end() && !qb->second.empty())
    base = qb->second;
  else if (pb != params.end())
    base = pb->second;
  else
    base = forwarded_prefix(req.headers);
  if (!base.empty() && !acceptable_base_path(base)) return base_path_refused(base);
  const bool detect = action == "detect";
  std::string paste;
  if (detect || tile.actions_read_paste()) {
    auto got = fetch_raw(*app, id);
    if (!got) return plain(502, std::move(got.error()));
    paste = std::move(*got);
  }
  const tiles::TileInput input{id, base, std::move(paste)};
  std::optional<Json> value = detect ? tile.detect_answer(input) : tile.action_answer(action, input);
  if (!value) value = Json{{"error", "unknown action: " + action}, {"status", "error"}};
  if (html) return html_response(*value);
  return json_response(200, *value);
}

std::optional<std::string> pick(const std::map<std::string, std::string>& form, const qy::http::QueryMap& query,
                                std::string_view name) {
  const std::string key(name);
  std::optional<std::string> v;
  if (auto f = form.find(key); f != form.end())
    v = f->second;
  else if (auto q = query.find(key); q != query.end())
    v = q->second;
  if (!v || qy::text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> chunk_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Response api_zezezedav_split(const AppPtr& app, qy::http::Request& req) {
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  auto body = qy::http::text_body(req);
  if (!body) return std::move(body.error());
  auto paste = fetch_raw(*app, req.param("id").value_or(""));
  if (!paste) return plain(502, std::move(paste.error()));
  const auto form = form_map(*body);
  auto size = pick(form, *query, "chunk_size");
  std::optional<std::uint64_t> n = size ? chunk_size(*size) : std::nullopt;
  auto f = query->find("format");
  const bool html = f != query->end() && f->second == "html";
  const std::string url = app->catenox + (html ? "/split.html" : "/split");
  auto label = pick(form, *query, "label");
  auto ecc = pick(form, *query, "ecc");
  Json out = {{"chunk_size", n ? Json(*n) : Json()},
              {"ecc", ecc ? Json(*ecc) : Json()},
              {"label", label ? Json(*label) : Json()},
              {"text", std::move(*paste)}};
  return forward(*app, url, std::move(out), html);
}

Response api_zezezedav_verify(const AppPtr& app, qy::http::Request& req) {
  auto body = qy::http::text_body(req);
  if (!body) return std::move(body.error());
  const std::string url = app->catenox + "/verify";
  if (auto whole = qy::json::parse(*body); whole && whole->is_object() && whole->contains("chunks"))
    return forward(*app, url, std::move(*whole), false);
  const auto form = form_map(*body);
  auto c = form.find("chunks");
  const std::string field = c == form.end() ? std::string() : c->second;
  if (qy::text::trim(field).empty())
    return text("verify wants a `chunks` field holding a JSON array of chunk texts");
  Json chunks;
  if (auto parsed = qy::json::parse(field); parsed && parsed->is_array()) {
    chunks = std::move(*parsed);
  } else {
    chunks = Json::array();
    std::string_view rest = field;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      line = qy::text::trim(line);
      if (!line.empty()) chunks.push_back(std::string(line));
    }
  }
  auto r = form.find("root");
  Json root = r != form.end() && !qy::text::trim(r->second).empty() ? Json(r->second) : Json();
  return forward(*app, url, {{"chunks", std::move(chunks)}, {"root", std::move(root)}}, false);
}

Response api_zezezedav_viz(const AppPtr& app) {
  const std::string url = app->catenox + "/viz.svg";
  ClientRequest r;
  r.url = url;
  r.max_declared_length = kVizCap;
  r.max_body_length = kVizCap;
  auto got = app->client.send(std::move(r));
  if (!got) return plain(502, "GET " + url + ": " + got.error().message);
  if (auto bad = not_utf8(got->body)) return plain(502, "GET " + url + ": " + *bad);
  // A worker's error is not an image: say so instead of a broken 200.
  if (got->status < 200 || got->status > 299)
    return plain(502, "GET " + url + ": HTTP " + std::to_string(got->status));
  Response out = Response::bytes(200, std::move(got->body), "image/svg+xml");
  out.header("Cache-Control", "no-store");
  return out;
}

}  // namespace tessoran
