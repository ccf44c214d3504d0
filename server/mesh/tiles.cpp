/*
 * Turns allocations and built-in endpoints into JSON tiles, and builds the two HTML pages from the
 * same data. tile_for_address picks the tile form for a resolved address, and render_address
 * prints that JSON inside its page. The renderers with arguments work on the registry and
 * assignments they are given; the short overloads load both and forward them. Text values are
 * HTML-escaped as they enter a page, whereas the output of assignment_tags goes in as it is and
 * must already be HTML.
 */
#include "server/mesh/tiles.hpp"

#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace quillory::ports {

namespace {

constexpr std::string_view kSchema = "tarquel.tile.port/1";

// Keeps the key in the document with a JSON null when there is no value, so readers of a tile find
// the same keys either way.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

nlohmann::json links(std::string_view name) {
  const std::string n(name);
  // A braced list whose items are all pairs starting with a string becomes a JSON object in
  // nlohmann::json. An item of another shape would turn the whole result into an array.
  return {{"self", "/api/ports/" + n},
          {"tile", "/api/ports/" + n + "/tile"},
          {"page", "/tile/ports/" + n},
          {"assignments", "/api/ports/" + n + "/assignments"}};
}

// Returns a pointer into registry.routes, valid only while that registry lives and its routes are
// unchanged. When several routes name the same allocation the first one wins, and null means there
// is none.
const Route* first_route(const Registry& registry, std::string_view name) {
  for (const auto& r : registry.routes)
    if (r.alloc == name) return &r;
  return nullptr;
}

std::string endpoint_url(const Endpoint& e) { return "http://" + self_base() + std::string(e.path); }

}  // namespace

nlohmann::json tile_for(const Registry& registry, const Allocation& a) {
  // A default-constructed value is JSON null, which is what the tile shows when no route names
  // this allocation.
  nlohmann::json route;
  if (const Route* r = first_route(registry, a.name)) route = {{"upstream", r->upstream}, {"note", opt(r->note)}};
  return {{"schema", kSchema},
          {"kind", "port"},
          {"name", a.name},
          {"title", a.name + " :" + std::to_string(a.port)},
          {"port", a.port},
          {"proto", a.proto},
          {"scope", a.scope.value_or("loopback")},
          {"owner", a.owner},
          {"managed", a.managed.value_or(false)},
          {"socket", socket(a)},
          {"url", "http://" + url_authority(a)},
          {"route", route},
          {"note", opt(a.note)},
          {"justification", opt(a.justification)},
          {"links", links(a.name)},
          {"renderer", "/tile/ports"}};
}

// Carries the same top-level keys as tile_for plus "path", so one reader can handle both kinds.
// Port, socket and route are null because an endpoint is reached by path.
nlohmann::json tile_for_endpoint(const Endpoint& e) {
  nlohmann::json l = links(e.name);
  l["render"] = std::string(e.path);
  return {{"schema", kSchema},
          {"kind", "tile"},
          {"name", std::string(e.name)},
          {"title", std::string(e.name) + " \u2192 " + std::string(e.path)},
          {"port", nullptr},
          {"proto", "http"},
          {"scope", "loopback"},
          {"owner", "pastebin"},
          {"managed", true},
          {"socket", nullptr},
          {"path", std::string(e.path)},
          {"url", endpoint_url(e)},
          {"route", nullptr},
          {"note", std::string(e.note)},
          {"justification", "served by this process on its own port; addressed by path"},
          {"links", l},
          {"renderer", std::string(e.path)}};
}

nlohmann::json tile_for_address(const Registry& registry, const Address& address) {
  // The kind is tested before the lookup, so an address that resolved to a tile is not replaced by
  // an allocation that happens to share its name.
  if (address.kind == "port")
    if (const Allocation* a = find_allocation(registry, address.name)) return tile_for(registry, *a);
  if (const Endpoint* e = find_endpoint_by_name(address.name)) return tile_for_endpoint(*e);
  // Reached when neither lookup finds the name. This shorter form is built from the address alone
  // and has no title, links or renderer.
  return {{"schema", kSchema},         {"kind", address.kind},        {"name", address.name},
          {"port", nullptr},           {"url", address.url},          {"socket", opt(address.socket)},
          {"path", opt(address.path)}, {"note", opt(address.note)}};
}

const std::string& stylesheet() {
  // Built once, on the first call; the initialisation is thread-safe and the returned reference
  // stays valid until the program's static objects are destroyed.
  static const std::string css =
      "\n"
      "  body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; margin: 0; padding: 20px; "
      "background: #1a1a2e; color: #e0e0e0; }\n"
      "  h1 { color: #4cc9f0; border-bottom: 2px solid #4cc9f0; padding-bottom: 10px; }\n"
      "  h2 { color: #4cc9f0; font-size: 1.05em; margin-top: 28px; }\n"
      "  .muted { color: #6c757d; }\n"
      "  table { width: 100%; border-collapse: collapse; font-size: 0.9em; }\n"
      "  th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid #0f3460; }\n"
      "  th { color: #4cc9f0; font-weight: 600; }\n"
      "  .mono { font-family: ui-monospace, monospace; }\n"
      "  .tag { display: inline-block; padding: 2px 8px; margin: 2px; background: #0f3460; border-radius: 12px; "
      "font-size: 0.8em; }\n"
      "  pre { background: #0f0f1e; padding: 10px; border-radius: 6px; overflow-x: auto; font-size: 0.8em; }\n"
      "  a { color: #4cc9f0; }\n";
  return css;
}

std::string render_tile(const std::expected<Registry, std::string>& registry,
                        const std::vector<Assignment>& assignments) {
  // Everything below dereferences the registry, so the failure has to leave here. The reader gets
  // a small page with the escaped reason.
  if (!registry)
    return "<!DOCTYPE html><html><body><h1>ports tile</h1><p style=\"color:#f44336\">registry unreadable: " +
           html_escape(registry.error()) + "</p></body></html>";
  std::string port_rows;
  for (const auto& a : registry->allocations) {
    const std::string name = html_escape(a.name);
    // Percent-encoding comes first and HTML escaping second. The other way round, the "&" and ";"
    // of an entity would be percent-encoded and the link would point to another name.
    const std::string seg = html_escape(qy::text::percent_encode(a.name));
    std::string route = "<span class=\"muted\">-</span>";
    if (const Route* r = first_route(*registry, a.name))
      route = "\u2192 <span class=\"mono\">" + html_escape(r->upstream) + "</span>";
    port_rows += "<tr><td><a href=\"/tile/ports/" + seg + "\">" + name + "</a></td><td class=\"mono\">" +
                 html_escape(socket(a)) + "</td><td>" + html_escape(a.proto) + "</td><td>" +
                 html_escape(a.scope.value_or("loopback")) + "</td><td>" + html_escape(a.owner) + "</td><td>" +
                 route + "</td><td>" + assignment_tags(assignments, a.name) + "</td></tr>";
  }
  std::string tile_rows;
  // These rows come from the built-in table, not the registry, so they appear even when there are
  // no allocations.
  for (const auto& e : ENDPOINTS) {
    const std::string name = html_escape(e.name);
    const std::string path = html_escape(e.path);
    tile_rows += "<tr><td><a href=\"/tile/ports/" + name + "\">" + name + "</a></td><td class=\"mono\"><a href=\"" +
                 path + "\">" + path + "</a></td><td class=\"mono\">" + html_escape(endpoint_url(e)) + "</td><td>" +
                 html_escape(e.note) + "</td><td>" + assignment_tags(assignments, e.name) + "</td></tr>";
  }
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "<title>Ports Tile</title>\n<style>" + stylesheet() + "</style>\n</head>\n<body>\n";
  out += "  <h1>\U0001F50C Ports (" + std::to_string(registry->allocations.size()) + " in " + html_escape(source()) +
         ")</h1>\n";
  out += "  <p class=\"muted\">Read from harbord's registry. Nothing here writes it \u2014 harbord is the owner. Share "
         "one as an IPFS post with <span class=\"mono\">POST /api/ports/&lt;name&gt;/share</span>, and attach a task "
         "or post with <span class=\"mono\">POST /api/ports/&lt;name&gt;/assign</span>.</p>\n";
  out += "  <h2>Ports, as tiles</h2>\n  <table>\n";
  out += "    <tr><th>name</th><th>socket</th><th>proto</th><th>scope</th><th>owner</th><th>route</th><th>assignments</"
         "th></tr>\n";
  out += "    " + port_rows + "\n  </table>\n";
  out += "  <h2>Tiles, as ports (" + std::to_string(ENDPOINTS.size()) + ")</h2>\n";
  out += "  <p class=\"muted\">These have no berth of their own: they answer on this process's socket and are "
         "addressed by path. They are assignable and routable exactly like the ports above.</p>\n";
  out += "  <table>\n    <tr><th>name</th><th>path</th><th>url</th><th>note</th><th>assignments</th></tr>\n";
  out += "    " + tile_rows + "\n  </table>\n</body>\n</html>";
  return out;
}

// Reads the registry once and passes the result on even if it failed, leaving the error page to
// the other overload.
std::string render_tile() {
  auto registry = load();
  return render_tile(registry, all_assignments());
}

std::optional<std::string> render_address(std::string_view name, const std::expected<Registry, std::string>& loaded,
                                          const std::vector<Assignment>& assignments) {
  const Registry empty;
  // Both branches are const Registry lvalues, so the reference binds without copying. The empty
  // registry is a named local because it has to live as long as that reference; with it, built-in
  // tiles still resolve when loading failed.
  const Registry& registry = loaded ? *loaded : empty;
  auto address = resolve(registry, name);
  if (!address) return std::nullopt;
  const std::string tile = html_escape(qy::json::dump(tile_for_address(registry, *address), qy::json::Style::pretty));
  std::string where = "<span class=\"muted\">unlisted</span>";
  if (address->socket)
    where = "socket <span class=\"mono\">" + html_escape(*address->socket) + "</span>";
  else if (address->path)
    where = "path <span class=\"mono\">" + html_escape(*address->path) + "</span>";
  const std::string n = html_escape(address->name);
  // The name as a URL path segment: the copied commands and links stay one
  // word and one segment whatever the name holds.
  const std::string seg = html_escape(qy::text::percent_encode(address->name));
  const std::string url = html_escape(address->url);
  const std::string base = html_escape(self_base());
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "<title>" + n + " \u2014 port tile</title>\n<style>" + stylesheet() + "</style>\n</head>\n<body>\n";
  out += "  <h1>\U0001F50C " + n + "</h1>\n";
  out += "  <p class=\"muted\">kind <span class=\"mono\">" + html_escape(address->kind) + "</span> \u00B7 " + where +
         " \u00B7 <a href=\"" + url + "\">" + url + "</a></p>\n";
  out += "  <p>" + html_escape(address->note.value_or("")) + "</p>\n";
  out += "  <p>assignments: " + assignment_tags(assignments, address->name) + "</p>\n";
  out += "  <h2>Tile</h2>\n  <pre>" + tile + "</pre>\n  <h2>Routes</h2>\n";
  out += "  <pre>curl -X POST http://" + base + "/api/ports/" + seg + "/share\n";
  out += "curl -X POST http://" + base + "/api/ports/" + seg +
         "/assign -H 'content-type: application/json' -d '{\"kind\":\"task\",\"id\":\"task-1\"}'\n";
  out += "curl http://" + base + "/api/ports/" + seg + "/tile</pre>\n</body>\n</html>";
  return out;
}

std::optional<std::string> render_address(std::string_view name) {
  auto registry = load();
  return render_address(name, registry, all_assignments());
}

}  // namespace quillory::ports
