// Start-up settings of the paste server, read from the environment once, in
// the order the start-up reads them, with their built-in defaults.
// "Non-blank" means not empty after trimming; the value kept is the one read,
// untrimmed. Values that are not valid UTF-8 count as unset.
//
// Settings is a plain value: build it once, then share it read-only. The
// reader takes an environment lookup (qy::cli::process_env in the server)
// so tests need not touch the process environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.hpp"

namespace quillory::core {

// The environment reader lives in lib/cli; the server's readers name it here.
using qy::cli::EnvLookup;
using qy::cli::process_env;

// BASE_PATH, the link prefix of pages and redirects, read at each call so a
// change shows at the next request; empty when unset or not UTF-8.
std::string base_path();

inline constexpr std::string_view kDefaultBindAddr = "127.0.0.1:8090";

// The address this server is reached at when BASE_URL does not say: set
// once the listener is open (the port actually bound, also for port 0),
// read by links and self-calls.
//   bound_base_url("127.0.0.1:0", 43210) is "http://127.0.0.1:43210"; an
//   unspecified host ("0.0.0.0", "[::]", none) names no one to connect to
//   and becomes the loopback address of its family.
std::string bound_base_url(std::string_view bind_addr, std::uint16_t port);
void set_bound_address(std::string_view bind_addr, std::uint16_t port);
// The bound base URL, or "http://" + kDefaultBindAddr before the server is bound.
std::string default_base_url();
inline constexpr std::string_view kDefaultRoomIpfsApi = "local";
inline constexpr std::string_view kDefaultRegistryUrl = "http://127.0.0.1:4000";
inline constexpr std::string_view kDefaultRelayId = "relay-local";
inline constexpr std::string_view kDefaultRelayUrl = "http://127.0.0.1:8090";
// Encrypted rooms. The public defaults name ".invalid" hosts so that an
// unconfigured server never contacts anything real.
inline constexpr std::string_view kDefaultRoomRelay = "https://relay.quillory.invalid";
inline constexpr std::string_view kDefaultInviteLinkOrigin = "https://relay.quillory.invalid/";
inline constexpr std::string_view kDefaultPublicOrigin = "https://paste.quillory.invalid";
// Every party to a room derives its key with this label: changing it makes
// every existing room file unreadable.
inline constexpr std::string_view kRoomKeyLabel = "quillory-room-key-v1.0";
static_assert(kRoomKeyLabel.size() == 22, "the room key label is 22 bytes");
inline constexpr std::string_view kDefaultPgHost = "localhost";
inline constexpr std::uint16_t kDefaultPgPort = 5432;
inline constexpr std::string_view kDefaultPgUser = "postgres";
inline constexpr std::string_view kDefaultPgDb = "postgres";

struct Settings {
  std::string bind_addr;               // BIND_ADDR, used unchanged ("" stays "")
  std::filesystem::path spool;         // the spool the start-up itself uses
  // Room controller.
  std::string room_control_state;      // ROOM_CONTROL_STATE, else <spool>/.rooms/state.json
  std::string room_control_ipfs_api;   // ROOM_CONTROL_IPFS_API, else "local"
  std::optional<std::string> ipfs_write_token;  // IPFS_WRITE_TOKEN when non-blank
  std::string room_registry_url;       // PELMOR_URL when non-blank
  // Package routes.
  std::string package_routes_state;    // PACKAGE_ROUTES_STATE, else <spool>/.package-routes/state.json
  std::optional<std::string> package_registry_url;    // PELMOR_URL when set, blank included
  std::optional<std::string> package_workflows_toml;  // PACKAGE_WORKFLOWS_TOML when set
  // Tile plug-ins.
  std::string tiles_dir;                     // TILES_DIR, "" loads none
  std::optional<std::string> tile_chroots;   // TILE_CHROOTS, read only with a tiles_dir
  // Peer mesh.
  std::string mesh_relay_id;                 // MESH_RELAY_ID
  std::string mesh_relay_url;                // MESH_RELAY_URL
  std::vector<std::string> mesh_peer_relays; // MESH_PEER_RELAYS, comma list, trimmed
  std::optional<std::string> mesh_data_dir;  // MESH_DATA_DIR when set ("" included)
  // PostgreSQL pool.
  std::string pg_host;
  std::uint16_t pg_port = kDefaultPgPort;
  std::string pg_user;
  std::string pg_db;
  // Where the OpenAPI UI files live: the folder holding swagger-ui-dist
  // (QUILLORY_ASSETS_DIR, else the build tree's npm folder).
  std::filesystem::path assets_dir;
};

// Reads every setting in start-up order. `spool` is the spool directory as
// the one spool rule gives it; the two state-file defaults are joined to it.
Settings read_settings(const qy::cli::EnvLookup& env, const std::filesystem::path& spool);

// PG_PORT: a decimal unsigned 16-bit number, a leading "+" allowed; anything
// else gives 5432.
std::uint16_t parse_pg_port(std::optional<std::string_view> value);

// MESH_PEER_RELAYS: split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> split_relays(std::string_view value);

// The folder that holds the swagger-ui-dist package, when not configured.
std::filesystem::path default_assets_dir();

}  // namespace quillory::core
