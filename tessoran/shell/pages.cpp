/*
 * Builds the catalogue's listings and the two ways of rendering a tile over HTTP. The listings ask
 * app->catalogue() for the kinds on each request and turn them into HTML or JSON. tile_page and
 * tile_fragment both check the query, settle the base path, obtain the text and hand it to render.
 * They differ in where the text comes from, fetch_raw or the request body, and in whether the
 * result is wrapped in a whole page. A step that fails returns its own response at once, so later
 * steps can rely on the earlier ones.
 */
#include "tessoran/shell/pages.hpp"

#include "lib/http/body.hpp"
#include "tessoran/shell/fetch.hpp"
#include "tessoran/shell/service.hpp"
#include "tessoran/yeb/yeb.hpp"

namespace tessoran {

namespace {

constexpr std::string_view kNeedsId = "paste_id is required: /tiles/<name>?paste_id=<id>[&base_path=/pastebin]";

// Neither argument is escaped here, so a caller must pass text that is already fit for an
// attribute and for markup. index_page meets this by escaping the prefix before it builds any
// link.
std::string link(std::string_view href, std::string_view text) {
  return "<a href=\"" + std::string(href) + "\">" + std::string(text) + "</a>";
}

// The query's base_path when given and not empty, else the prefix; a
// refusal when the given one could end up as a foreign link.
std::expected<std::string, Response> base_path_of(const qy::http::QueryMap& query, const qy::http::Request& req) {
  auto b = query.find("base_path");
  // An empty base_path counts as not given, so it falls through to the forwarded prefix instead of
  // being tested.
  if (b != query.end() && !b->second.empty()) {
    if (!acceptable_base_path(b->second)) return std::unexpected(base_path_refused(b->second));
    return b->second;
  }
  return forwarded_prefix(req.headers);
}

}  // namespace

std::string index_page(const std::vector<tiles::TilePtr>& kinds, std::string_view raw_prefix) {
  // Escaped once, because p goes into form actions, links and visible text below. With the prefix
  // "/t" a tile named lean gets the form action "/t/tiles/lean"; with an empty prefix it gets
  // "/tiles/lean".
  const std::string p = html_escape(raw_prefix);
  std::string rows;
  // A kind's page shows one paste, so each row asks for the paste's id
  // rather than linking to a page that could only refuse.
  for (const auto& k : kinds) {
    const std::string name = html_escape(k->name());
    // The form uses GET, so the browser sends the input as the query parameter paste_id, which is
    // where tile_page looks for it. Renaming the input would make every submission end in the 400
    // for a missing id.
    rows += "<tr><td><form method=\"GET\" action=\"" + p + "/tiles/" + name +
            "\" style=\"margin:0\"><b>" + name +
            "</b> <input name=\"paste_id\" placeholder=\"paste id\" required size=\"22\"> "
            "<button type=\"submit\">show</button></form></td><td>" +
            std::string(k->version()) + "</td><td>" + html_escape(k->description()) + "</td></tr>\n";
  }
  const std::string sep = " \u00B7 ";
  std::string foot = link(p + "/status", "live status") + " (this machine, measured per request)" + sep +
                     link(p + "/status.json", "status.json");
  for (std::string_view path : {"/api/tiles", "/api/yeb/verbs", "/health"})
    foot += sep + link(p + std::string(path), p + std::string(path));
  return "<!DOCTYPE html><html><head><title>Tessoran</title><meta charset=\"UTF-8\">\n"
         "<style>body{font-family:system-ui;background:#111;color:#eee;max-width:900px;margin:40px auto;"
         "padding:20px}\ntd{padding:6px 14px;border-bottom:1px solid #333}a{color:#4af}</style></head><body>\n"
         "<h1>\U0001F9E9 Tessoran</h1>\n"
         "<p>Every tile here is a paste fragment served by this process, not by the pastebin.</p>\n"
         "<p>A tile shows one paste of the paste server this service reads (<code>--pastebin</code>): give a "
         "paste's id beside its kind, or open <code>" +
         p + "/tiles/&lt;name&gt;?paste_id=&lt;id&gt;</code>; POST a text to the same path for the bare "
         "fragment.</p>\n"
         "<table>" +
         rows + "</table>\n<p>" + foot + "</p>\n</body></html>";
}

Json manifest_of(const std::vector<tiles::TilePtr>& kinds) {
  // Started as an explicit array so that an empty catalogue gives [] with a count of 0, not null.
  Json list = Json::array();
  for (const auto& k : kinds)
    list.push_back({{"description", k->description()}, {"name", k->name()}, {"version", k->version()}});
  return {{"count", kinds.size()}, {"tiles", std::move(list)}};
}

Response index(const AppPtr& app, const qy::http::Request& req) {
  return Response::html(200, index_page(app->catalogue(), forwarded_prefix(req.headers)));
}

// The status is fixed text: this handler asks neither the paste server nor a worker, so "up" says
// that this process answers and nothing about them.
Response health(const AppPtr& app) {
  return json_response(200, {{"plugin", "tessoran"},
                             {"status", "up"},
                             {"tiles", names_of(app->catalogue())},
                             {"version", std::string(TileService::kVersion)}});
}

Response api_tiles(const AppPtr& app) { return json_response(200, manifest_of(app->catalogue())); }

Response api_plugins(const AppPtr& app) {
  // Reuses the entries of manifest_of so that this list and "/api/tiles" keep the same shape; the
  // count is left out.
  return json_response(200, {{"plugins", manifest_of(app->catalogue())["tiles"]}});
}

Response api_verbs() { return json_response(200, yeb::verb_table(TileService())); }

Response tile_page(const AppPtr& app, qy::http::Request& req) {
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  auto id = query->find("paste_id");
  if (id == query->end() || id->second.empty()) return text(std::string(kNeedsId));
  auto base = base_path_of(*query, req);
  if (!base) return std::move(base.error());
  // The query checks come before this blocking fetch, so a request refused by them does not reach
  // the paste server. Any failure of the fetch is answered with 502 and its message. An unknown
  // tile name is noticed later, by render.
  auto paste = fetch_raw(*app, id->second);
  if (!paste) return plain(502, std::move(paste.error()));
  const std::string name(req.param("name").value_or(""));
  auto html = render(app->catalogue, name, id->second, *base, *paste);
  // The pair holds the status, 404 or 422, and then the message.
  if (!html) return plain(html.error().first, std::move(html.error().second));
  // The name and the id come from the request, so they are escaped before entering the title and
  // footer. The tile's html is already markup, and escaping it would show its tags as text.
  const std::string n = html_escape(name);
  const std::string pid = html_escape(id->second);
  return Response::html(
      200, "<!DOCTYPE html><html><head><title>" + n + " \u2014 " + pid +
               "</title><meta charset=\"UTF-8\">\n<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
               "<style>body{background:#0d0d1a;color:#eee;font-family:system-ui;max-width:900px;margin:24px auto;"
               "padding:0 16px}\nfooter{color:#666;font-size:12px;margin-top:24px}</style></head><body>\n" +
               *html + "\n<footer>tile <code>" + n + "</code> \u00B7 paste <code>" + pid +
               "</code> \u00B7 served by tessoran</footer>\n</body></html>");
}

Response tile_fragment(const AppPtr& app, qy::http::Request& req) {
  if (auto bad = qy::http::refuse_non_utf8_params(req)) return *bad;
  auto query = qy::http::strict_query_map(req);
  if (!query) return std::move(query.error());
  auto base = base_path_of(*query, req);
  if (!base) return std::move(base.error());
  auto body = qy::http::text_body(req);
  if (!body) return std::move(body.error());
  auto id = query->find("paste_id");
  // The id is optional here, unlike in tile_page, because the text arrives with the request;
  // without one the kind receives an empty paste_id.
  const std::string pid = id == query->end() ? std::string() : id->second;
  const std::string name(req.param("name").value_or(""));
  auto html = render(app->catalogue, name, pid, *base, *body);
  if (!html) return plain(html.error().first, std::move(html.error().second));
  return Response::html(200, std::move(*html));
}

}  // namespace tessoran
