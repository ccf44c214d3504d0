// Web tiles: every usable "location" of the host's nginx configuration
// trees (a proxy to a service, or a directory served through alias or
// root) becomes a tile with a generated "jolv-tile/1" mount document, so
// each front-end location can also be opened under /tile/{name}. Plus the
// loopback port probe and the JSON record of one tile, which the web-tile
// route and page show.
//
// A location guarded by nginx (auth_basic, auth_request, allow, deny,
// internal, satisfy in its own or an enclosing block) is skipped with a
// warning: a tile must not re-expose what nginx protects. A tile whose
// target is not on this host is listed but gets no mount document unless
// JOLV_WEB_TILES_REMOTE=1.
//
// The reading keeps no state and reads the trees and the environment at
// every call; it never fails as a whole (problems become warnings). Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/tiles/mount_doc.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/web_tiles/nginx_conf.hpp"

namespace quillory::web_tiles {

struct Surface {
  bool is_static = false;  // false: a proxy
  // Upstream URL (without user information, its query kept: the provider
  // proxies to it) or directory.
  std::string target;
  bool whole_filesystem = false;  // "root /" or "alias /": never mounted
  std::string route;
  std::uint64_t line = 0;
  bool self = false;             // the proxy reaches this server itself
  std::filesystem::path file;    // the file the location is written in
};

struct WebTile {
  std::string name;
  std::string title;
  std::string route;
  std::filesystem::path file;
  std::string target;  // as shown: a URL without user information, query or fragment
  std::string kind;  // "http" or "static"
  std::uint64_t line = 0;
  std::optional<std::uint16_t> port;
  bool tree = false;  // read from a "locations" tree
  bool remote = false;
  bool shadowed = false;
  bool self = false;
  bool mounted = false;  // a mount document was generated for it
  bool operator==(const WebTile&) const = default;
};

struct Generated {
  std::vector<tile_mount::MountDoc> mounts;
  std::vector<WebTile> tiles;
  std::vector<std::string> warnings;
};

// JOLV_NGINX_TILE_DIRS (else /etc/nginx/services.d and locations.d) and the
// port of BIND_ADDR (no default), then generated_in(dirs, port, true).
Generated generated();
std::vector<std::filesystem::path> tile_dirs();
std::optional<std::uint16_t> own_port();
Generated generated_in(const std::vector<std::filesystem::path>& dirs, std::optional<std::uint16_t> own_port,
                       bool report_missing);

// Naming helpers: ASCII slugs of at most limit bytes, "-N" suffixes within
// 64 characters, and the first free name of a taken set (added to it).
std::string slug(std::string_view text, std::size_t limit);
std::string with_suffix(std::string_view name, unsigned n);
std::string unique(std::string_view name, std::set<std::string>& taken);

bool is_loopback(std::string_view url);
std::optional<std::uint16_t> url_port(std::string_view url);

// Appends the surfaces of one block (and the blocks nested in it) in
// document order; warnings read "line N: ...". `guard` names the access
// directive of an enclosing block, when there is one; a location spliced in
// from a file other than `file` names its own file in its warning.
void walk(const std::vector<Directive>& directives, std::string_view prefix, std::optional<std::uint16_t> own_port,
          std::vector<Surface>& surfaces, std::vector<std::string>& warnings,
          std::optional<std::string> guard = std::nullopt, const std::filesystem::path& file = {});

// ---- probe and records ------------------------------------------------------------

using ProbeResult = std::map<std::uint16_t, bool>;
inline constexpr std::chrono::milliseconds kProbeLimit{250};

// One TCP connection attempt to 127.0.0.1 for each distinct port of the
// tiles that are not remote, all at once, within kProbeLimit in all. Up
// means the connection was established; it is closed at once.
ProbeResult probe_ports(const std::vector<WebTile>& tiles);

// The JSON record of one tile (members in ascending key order); BASE_PATH
// is read for its "mount".
nlohmann::json record(const WebTile& tile, const ProbeResult& probe, bool probing);

// The mount table's form of a tile and back.
tile_mount::WebTileEntry to_entry(const WebTile& tile);
std::optional<WebTile> from_entry(const tile_mount::WebTileEntry& entry);

// The body of GET /api/web-tiles over a table's tiles.
nlohmann::json listing(const std::vector<WebTile>& tiles, bool probing);

// What the mount table needs of this subsystem: the hydration check of
// mount documents and the web tiles.
tile_mount::DiscoverHooks discover_hooks();
tile_mount::GeneratedTiles generated_tiles(const Generated& g);

}  // namespace quillory::web_tiles
