/*
 * Builds one HTML page out of as many as three GETs to the fronts service, made one after another.
 * The inventory comes first and decides the path: if it can't be read or parsed, the page ends at
 * a panel with start-up hints, otherwise both SVG graphs are fetched and the full page is put
 * together. The JSON is read leniently, so a missing or wrongly typed field becomes 0, an empty
 * string or "?" instead of an error. Outside text is escaped where it is inserted, before page()
 * wraps the finished body.
 */
#include "server/reading/fronts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/reading/view.hpp"

namespace quillory::handlers {

namespace {

constexpr std::string_view kDefaultBase = "http://127.0.0.1:18161";
// Applied after sorting by count, so the files kept are those with the most down fronts.
constexpr std::size_t kMaxDownGroups = 12;

// Follows the keys down through nested objects: {"meta", "health", "up"} on
// {"meta":{"health":{"up":7}}} gives 7. A missing key, a non-object on the way, or a final value
// that is negative, fractional or a string gives 0.
std::uint64_t u64_at(const nlohmann::json& v, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(key);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  return cur->is_number_unsigned() ? cur->get<std::uint64_t>() : 0;
}

std::string string_at(const nlohmann::json& v, const char* a, const char* b) {
  if (!v.is_object()) return {};
  auto it = v.find(a);
  if (it == v.end() || !it->is_object()) return {};
  auto jt = it->find(b);
  // get<std::string>() throws on another type, so the type is checked first and a number here
  // gives an empty string.
  return jt != it->end() && jt->is_string() ? jt->get<std::string>() : std::string();
}

// The outside SVG is shown as an image from a data URL: the browser draws
// it without running anything it holds, and nothing of it enters our markup.
std::string graph_image(const std::optional<std::string>& svg, std::string_view alt,
                        std::string_view unavailable) {
  // Both texts go into the markup unescaped, so callers must pass fixed wording, as the handler
  // does.
  if (!svg) return fmt::format("<p class=\"muted\">{}</p>", unavailable);
  // The base64 alphabet has no quote or angle bracket, so the SVG's bytes can't end the src
  // attribute.
  return fmt::format("<div class=\"graph\"><img alt=\"{}\" src=\"data:image/svg+xml;base64,{}\"></div>",
                     alt, qy::mf::base_encode(qy::mf::Base::base64pad, qy::mf::as_bytes(*svg)));
}

// Passed to fmt as an argument, never as the format string, so the CSS braces stay single.
constexpr std::string_view kStyle =
    "body{background:#1a1a2e;color:#e0e0e0;font-family:system-ui,sans-serif;margin:0;padding:20px}"
    "h1,h2{color:#4cc9f0}"
    "a{color:#4cc9f0}"
    "code{background:#0f0f1e;padding:1px 4px;border-radius:3px}"
    ".links a{margin-right:14px}"
    ".panel{background:#16213e;border:1px solid #2a2a4e;border-radius:8px;padding:14px;margin:14px 0}"
    ".stats{display:flex;flex-wrap:wrap;gap:12px;margin:14px 0}"
    ".stat{background:#16213e;border-radius:8px;padding:10px 16px;min-width:90px}"
    ".stat b{display:block;font-size:1.6em}"
    ".stat.total b{color:#4cc9f0}"
    ".stat.up b{color:#22c55e}"
    ".stat.tcp b{color:#f59e0b}"
    ".stat.down b{color:#ef4444}"
    ".muted{color:#888}"
    "table{border-collapse:collapse}"
    "td,th{border-bottom:1px solid #2a2a4e;padding:4px 10px;text-align:left}"
    ".graph{max-height:520px;overflow:auto;background:#fff;border-radius:8px}"
    ".graph img,.graph svg{width:100%;height:auto;display:block}";

// The body is inserted as it stands and must already be finished markup.
std::string page(std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<title>nginx fronts</title>\n<style>{}</style>\n</head>\n<body>\n"
      "<h1>🌐 nginx fronts</h1>\n"
      "<p>Every proxying <code>location</code> in the live nginx tree, as one RDF model: probe "
      "state, owning config line, one tile per front.</p>\n{}</body>\n</html>\n",
      kStyle, body);
}

}  // namespace

std::optional<std::string> nginx_fronts_get(const qy::http::Client& client, const std::string& url) {
  qy::http::ClientRequest req;
  req.url = url;
  // Applies to each request separately; the handler makes its calls in turn, so their waits add
  // up.
  req.timeout = std::chrono::seconds(15);
  auto r = client.send(req);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  if (!qy::text::is_valid_utf8(r->body)) return std::nullopt;
  // The body is a member of the result, not a local variable, so without std::move it would be
  // copied.
  return std::move(r->body);
}

std::string nginx_fronts_base() {
  const char* v = std::getenv("NGINX_FRONTS_URL");
  std::string_view base = v ? std::string_view(v) : kDefaultBase;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

qy::http::Response nginx_fronts_tile(qy::http::Request&) {
  using view::html_escape;
  const std::string prefix = core::base_path();
  const std::string base = nginx_fronts_base();
  const qy::http::Client client;

  // Stays empty both for a failed fetch and for text that doesn't parse, so the two cases share
  // one panel.
  std::optional<nlohmann::json> inventory;
  if (auto text = nginx_fronts_get(client, base + "/fronts.json"))
    if (auto v = qy::json::parse(*text)) inventory = std::move(*v);
  // Without an inventory the graphs are not asked for: the page stops at the panel.
  std::optional<std::string> topology, health;
  if (inventory) {
    topology = nginx_fronts_get(client, base + "/fronts.svg");
    health = nginx_fronts_get(client, base + "/health.svg");
  }

  // The server fetches from base, but these links are for the browser and use the public
  // /nginx-fronts/ path. Only the Home link carries the application's own prefix.
  std::string body = fmt::format(
      "<div class=\"links\"><a href=\"{}/\">🏠 Home</a> <a href=\"/nginx-fronts/\">inventory "
      "index</a> <a href=\"/nginx-fronts/fronts.svg\">topology.svg</a> <a "
      "href=\"/nginx-fronts/fronts.svg?state=down\">down only</a> <a "
      "href=\"/nginx-fronts/health.svg\">health.svg</a> <a "
      "href=\"/nginx-fronts/sparql\">SPARQL</a></div>\n",
      prefix);

  if (!inventory) {
    body += fmt::format(
        "<div class=\"panel\"><h2>nginx-fronts service not reachable</h2>"
        "<p>Could not read <code>{}</code>.</p>"
        "<p>Start it with <code>systemctl start nginx-fronts.service</code> (code: "
        "<code>planning/nginx-fronts</code> in the task-runner repo).</p>"
        "<p>Override the address with <code>NGINX_FRONTS_URL</code>.</p></div>\n",
        html_escape(base + "/fronts.json"));
    // Also status 200, so the status code doesn't tell a caller whether the service answered.
    return qy::http::Response::html(200, page(body));
  }

  const nlohmann::json& inv = *inventory;
  // Points into inventory, which must stay unchanged while this is in use. Null when the top level
  // is no object or "fronts" is no array; the total is then 0 and the grouping loop is skipped.
  const nlohmann::json* fronts = nullptr;
  if (inv.is_object())
    if (auto it = inv.find("fronts"); it != inv.end() && it->is_array()) fronts = &*it;

  // The total is counted from the array itself, while the other figures are taken from the
  // service's meta block, so they need not add up.
  body += fmt::format(
      "<div class=\"stats\"><div class=\"stat total\"><b>{}</b>fronts</div>"
      "<div class=\"stat up\"><b>{}</b>up</div>"
      "<div class=\"stat tcp\"><b>{}</b>tcp only</div>"
      "<div class=\"stat down\"><b>{}</b>down</div>"
      "<div class=\"stat\"><b>{}</b>upstreams</div></div>\n"
      "<p class=\"muted\">scanned {} · {} triples · model: {}</p>\n",
      fronts ? fronts->size() : 0, u64_at(inv, {"meta", "health", "up"}),
      u64_at(inv, {"meta", "health", "tcp"}), u64_at(inv, {"meta", "health", "down"}),
      u64_at(inv, {"meta", "upstreams"}), html_escape(string_at(inv, "meta", "scanned_at")),
      u64_at(inv, {"meta", "triples"}), html_escape(base));

  // Ordered by file name, which later settles the order of equal counts.
  std::map<std::string, std::uint64_t> down;
  if (fronts) {
    for (const auto& f : *fronts) {
      if (!f.is_object()) continue;
      auto st = f.find("state");
      if (st == f.end() || !st->is_string() || st->get_ref<const std::string&>() != "down")
        continue;
      // Down fronts without a usable config path are still counted, together under "?".
      std::string file = "?";
      if (auto cf = f.find("config_file"); cf != f.end() && cf->is_string()) {
        const auto& path = cf->get_ref<const std::string&>();
        auto slash = path.rfind('/');
        // Groups by the last path part: "/etc/nginx/a.conf" and "/srv/a.conf" both count under
        // "a.conf".
        file = slash == std::string::npos ? path : path.substr(slash + 1);
      }
      ++down[file];
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> groups(down.begin(), down.end());
  // Stability keeps the map's name order among ties: a.conf 2, b.conf 5, c.conf 2 comes out as b,
  // a, c.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (groups.size() > kMaxDownGroups) groups.resize(kMaxDownGroups);

  body += "<h2>Down, grouped by config file</h2>\n";
  if (groups.empty()) {
    body += "<p class=\"muted\">every upstream answered</p>\n";
  } else {
    body += "<table><tr><th>config file</th><th>dead fronts</th><th>graph</th></tr>\n";
    // The name is percent-encoded for the query, so an "&" in it can't start another parameter,
    // then escaped for the attribute around it.
    for (const auto& [file, count] : groups)
      body += fmt::format(
          "<tr><td>{}</td><td>{}</td><td><a "
          "href=\"/nginx-fronts/fronts.svg?config={}\">graph</a></td></tr>\n",
          html_escape(file), count, html_escape(qy::text::percent_encode(file)));
    body += "</table>\n";
  }

  body +=
      "<h2>Topology</h2>\n<p class=\"muted\">server_name → location → upstream, edge colour = "
      "probe state</p>\n";
  // Each graph may be missing on its own; the other is still shown.
  body += graph_image(topology, "topology graph", "topology graph unavailable");
  body += "\n<h2>Health by config file</h2>\n";
  body += graph_image(health, "health graph", "health graph unavailable");
  body += '\n';
  return qy::http::Response::html(200, page(body));
}

}  // namespace quillory::handlers
