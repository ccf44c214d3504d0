// The loopback port probe, the JSON record of a web tile, and the hand-over
// of web tiles to and from the mount table.
#include "lib/http_raw/probe.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/web_tiles/hydration.hpp"
#include "server/web_tiles/web_tiles.hpp"

namespace quillory::web_tiles {

namespace fs = std::filesystem;

// The map is keyed by port, so tiles that share one cause a single probe: two local tiles on 8080
// give one target. Remote tiles and tiles without a port add no key.
ProbeResult probe_ports(const std::vector<WebTile>& tiles) {
  ProbeResult result;
  for (const auto& t : tiles)
    if (!t.remote && t.port) result[*t.port] = false;
  if (result.empty()) return result;
  // Every port at once, within one limit.
  std::vector<qy::http::raw::ProbeTarget> targets;
  for (const auto& [port, up] : result) targets.push_back({"127.0.0.1", port});
  // The answers are matched to targets by index, so the vector must keep its order between this
  // call and the loop below.
  auto up = qy::http::raw::probe_tcp_all(targets, kProbeLimit);
  for (std::size_t i = 0; i < targets.size(); ++i) result[targets[i].port] = up[i];
  return result;
}

nlohmann::json record(const WebTile& t, const ProbeResult& probe, bool probing) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = t.name;
  j["title"] = t.title;
  j["tree"] = t.tree ? "locations" : "services";
  j["route"] = t.route;
  // A path can hold bytes that are not valid UTF-8, and nlohmann's dump() throws on such a string
  // by default.
  j["file"] = qy::text::utf8_lossy(t.file.string());
  j["line"] = t.line;
  j["kind"] = t.kind;
  j["target"] = t.target;
  j["port"] = t.port ? nlohmann::json(*t.port) : nlohmann::json(nullptr);
  j["remote"] = t.remote;
  j["shadowed"] = t.shadowed;
  j["self"] = t.self;
  // Null means not known, as opposed to false. It stays for a remote http tile and for a local one
  // whose port is not in the map, as happens when listing() runs without probing.
  nlohmann::json reachable(nullptr);
  if (t.kind != "http") {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path come out as false instead of an
    // exception.
    reachable = fs::is_directory(t.target, ec);
  } else if (t.self) {
    reachable = true;
  } else if (!t.remote) {
    if (auto it = probe.find(t.port.value_or(0)); it != probe.end()) reachable = it->second;
  }
  j["reachable"] = std::move(reachable);
  // Only ports are probed: a static tile never is.
  j["probe"] = probing && !t.remote && !t.self && t.port.has_value();
  // A tile without a generated document (self, shadowed, remote) has no mount.
  j["mount"] = t.self || t.shadowed || !t.mounted ? nlohmann::json(nullptr)
                                                  : nlohmann::json(core::base_path() + "/tile/" + t.name + "/");
  return j;
}

// Writes the form that from_entry() reads back, so a key or type changed here must change there
// too. Unlike record(), it keeps tree as a boolean, not as "locations" or "services".
tile_mount::WebTileEntry to_entry(const WebTile& t) {
  nlohmann::json d = nlohmann::json::object();
  d["name"] = t.name;
  d["title"] = t.title;
  d["route"] = t.route;
  d["file"] = qy::text::utf8_lossy(t.file.string());
  d["line"] = t.line;
  d["kind"] = t.kind;
  d["target"] = t.target;
  d["port"] = t.port ? nlohmann::json(*t.port) : nlohmann::json(nullptr);
  d["tree"] = t.tree;
  d["remote"] = t.remote;
  d["self"] = t.self;
  d["mounted"] = t.mounted;
  return tile_mount::WebTileEntry{t.name, t.shadowed, std::move(d)};
}

// Only data that is not an object yields nullopt. A missing or wrongly typed key is tolerated:
// texts become empty, flags false, and line and port keep the defaults of WebTile.
std::optional<WebTile> from_entry(const tile_mount::WebTileEntry& e) {
  const auto& d = e.data;
  if (!d.is_object()) return std::nullopt;
  auto text = [&](const char* k) { return d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k) { return d.contains(k) && d[k].is_boolean() && d[k].get<bool>(); };
  WebTile t;
  // Name and shadowed come from the entry's own fields, because to_entry() stores shadowed there
  // and not in the data object.
  t.name = e.name;
  t.shadowed = e.shadowed;
  t.title = text("title");
  t.route = text("route");
  t.file = text("file");
  t.kind = text("kind");
  t.target = text("target");
  if (d.contains("line") && d["line"].is_number_unsigned()) t.line = d["line"].get<std::uint64_t>();
  if (d.contains("port") && d["port"].is_number_unsigned()) t.port = d["port"].get<std::uint16_t>();
  t.tree = flag("tree");
  t.remote = flag("remote");
  t.self = flag("self");
  t.mounted = flag("mounted");
  return t;
}

nlohmann::json listing(const std::vector<WebTile>& tiles, bool probing) {
  // One probe round serves all the records. Without probing the map is empty, so no connection is
  // tried.
  ProbeResult probe = probing ? probe_ports(tiles) : ProbeResult{};
  nlohmann::json records = nlohmann::json::array();
  for (const auto& t : tiles) records.push_back(record(t, probe, probing));
  nlohmann::json j = nlohmann::json::object();
  j["probe"] = probing;
  j["protocol"] = std::string(tile_mount::kProtocol);
  j["tiles"] = std::move(records);
  return j;
}

tile_mount::GeneratedTiles generated_tiles(const Generated& g) {
  tile_mount::GeneratedTiles out;
  out.docs = g.mounts;
  for (const auto& t : g.tiles) out.tiles.push_back(to_entry(t));
  out.notes = g.warnings;
  return out;
}

tile_mount::DiscoverHooks discover_hooks() {
  tile_mount::DiscoverHooks hooks;
  hooks.validate_hydration = [](const std::vector<tile_mount::HydrationSlot>& slots) {
    std::vector<hydration::Slot> list;
    list.reserve(slots.size());
    for (const auto& s : slots) list.push_back(hydration::from_document(s));
    return hydration::validate(list);
  };
  // generated() runs each time the hook is called, not when the hooks are built. Neither lambda
  // captures anything, so the hooks may outlive this call.
  hooks.web_tiles = [] { return generated_tiles(generated()); };
  return hooks;
}

}  // namespace quillory::web_tiles
