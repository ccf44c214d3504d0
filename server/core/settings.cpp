/*
 * Turns environment variables into the server's start-up settings and keeps one piece of run-time
 * state, the URL of the opened listener. The settings reader asks its lookup for one name after
 * another and fills a plain value; depending on the setting, a blank or an unset variable falls
 * back to a default, or the field stays an empty optional. The listener's URL sits behind a mutex,
 * so it can be written once the port is known and read from other threads. Until that write,
 * readers get the built-in address.
 */
#include "server/core/settings.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "lib/text/text.hpp"

#ifndef QUILLORY_DEFAULT_ASSETS_DIR
// A relative path: it is resolved against the working directory of the process when files are
// opened, so a server run from elsewhere needs the macro or QUILLORY_ASSETS_DIR.
#define QUILLORY_DEFAULT_ASSETS_DIR "build/npm/node_modules"
#endif

namespace quillory::core {
namespace {

bool non_blank(const std::optional<std::string>& v) {
  return v && !qy::text::trim(*v).empty();
}

std::string non_blank_or(const std::optional<std::string>& v, std::string_view fallback) {
  return non_blank(v) ? *v : std::string(fallback);
}

}  // namespace

std::string base_path() { return qy::cli::process_env("BASE_PATH").value_or(""); }

namespace {

std::mutex& bound_mu() {
  static std::mutex mu;
  return mu;
}
std::string& bound_url() {
  static std::string url;
  return url;
}

}  // namespace

std::string bound_base_url(std::string_view bind_addr, std::uint16_t port) {
  std::string_view host = bind_addr;
  // The last colon starts the port, as an IPv6 host has colons of its own: "[::1]:80" is cut to
  // "[::1]", and the port argument replaces the 80.
  const auto colon = bind_addr.rfind(':');
  // "[::1]" alone has its colons inside the brackets.
  if (colon != std::string_view::npos && bind_addr.find(']', colon) == std::string_view::npos)
    host = bind_addr.substr(0, colon);
  host = qy::text::trim(host);
  std::string h(host);
  if (h.empty() || h == "0.0.0.0" || h == "*") h = "127.0.0.1";
  else if (h == "[::]" || h == "::" || h == "[::0]") h = "[::1]";
  else if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return fmt::format("http://{}:{}", h, port);
}

void set_bound_address(std::string_view bind_addr, std::uint16_t port) {
  // Built before the lock is taken, so the mutex is held only for the move.
  std::string url = bound_base_url(bind_addr, port);
  std::lock_guard lock(bound_mu());
  bound_url() = std::move(url);
}

std::string default_base_url() {
  std::lock_guard lock(bound_mu());
  if (bound_url().empty()) return "http://" + std::string(kDefaultBindAddr);
  // The copy is made while the lock is held; a reference would let a later set_bound_address
  // change the string under the caller.
  return bound_url();
}

std::uint16_t parse_pg_port(std::optional<std::string_view> value) {
  if (!value) return kDefaultPgPort;
  std::string_view s = *value;
  // std::from_chars takes no plus sign, so one is removed here; "++1" still begins with "+" and
  // fails the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return kDefaultPgPort;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // Both tests are needed: "65536" sets ec, while "1 " parses as 1 but stops before the end.
  if (ec != std::errc{} || end != s.data() + s.size()) return kDefaultPgPort;
  return port;
}

std::vector<std::string> split_relays(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    auto comma = value.find(',');
    // Without a comma, npos as the length takes the rest, so the last piece is handled like the
    // others.
    std::string_view piece = qy::text::trim(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::filesystem::path default_assets_dir() { return QUILLORY_DEFAULT_ASSETS_DIR; }

Settings read_settings(const qy::cli::EnvLookup& env, const std::filesystem::path& spool) {
  Settings s;
  s.bind_addr = env("BIND_ADDR").value_or(std::string(kDefaultBindAddr));
  // The spool is read here, in its place in the order, by the caller's rule.
  s.spool = spool;

  s.room_control_state =
      non_blank_or(env("ROOM_CONTROL_STATE"), (spool / ".rooms" / "state.json").string());
  s.room_control_ipfs_api = non_blank_or(env("ROOM_CONTROL_IPFS_API"), kDefaultRoomIpfsApi);
  if (auto token = env("IPFS_WRITE_TOKEN"); non_blank(token)) s.ipfs_write_token = std::move(token);
  s.room_registry_url = non_blank_or(env("PELMOR_URL"), kDefaultRegistryUrl);

  s.package_routes_state = non_blank_or(env("PACKAGE_ROUTES_STATE"),
                                        (spool / ".package-routes" / "state.json").string());
  // The same variable as room_registry_url, without its default: the two fields differ when
  // PELMOR_URL is unset or blank.
  s.package_registry_url = env("PELMOR_URL");
  s.package_workflows_toml = env("PACKAGE_WORKFLOWS_TOML");

  s.tiles_dir = env("TILES_DIR").value_or("");
  if (!s.tiles_dir.empty()) s.tile_chroots = env("TILE_CHROOTS");

  s.mesh_relay_id = env("MESH_RELAY_ID").value_or(std::string(kDefaultRelayId));
  s.mesh_relay_url = env("MESH_RELAY_URL").value_or(std::string(kDefaultRelayUrl));
  if (auto relays = env("MESH_PEER_RELAYS")) s.mesh_peer_relays = split_relays(*relays);
  s.mesh_data_dir = env("MESH_DATA_DIR");

  s.pg_host = env("PG_HOST").value_or(std::string(kDefaultPgHost));
  auto port = env("PG_PORT");
  // The view points into the string held by port, which therefore has to be a named local.
  s.pg_port = parse_pg_port(port ? std::optional<std::string_view>(*port) : std::nullopt);
  s.pg_user = env("PG_USER").value_or(std::string(kDefaultPgUser));
  s.pg_db = env("PG_DB").value_or(std::string(kDefaultPgDb));

  auto assets = env("QUILLORY_ASSETS_DIR");
  s.assets_dir = non_blank(assets) ? std::filesystem::path(*assets) : default_assets_dir();
  return s;
}

}  // namespace quillory::core
