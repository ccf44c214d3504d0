// The host's port registry file (ports.json, written by harbord and only
// read here), read afresh on every use, and the resolution of a name into an
// address: a registry row ("port") or one of this server's own pages
// ("tile", addressed by path). Plain functions without state: safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/model/bodies.hpp"

namespace quillory::ports {

struct Allocation {
  std::string name;
  std::uint16_t port = 0;
  std::string proto = "tcp";
  std::string owner;
  std::optional<std::string> scope;
  std::optional<bool> managed;
  std::optional<std::string> note;
  std::optional<std::string> justification;
  std::optional<std::string> addr;
};

struct Registry {
  std::vector<Allocation> allocations;
  std::vector<Route> routes;
};

struct Address {
  std::string name;
  std::string kind;  // "port" or "tile"
  std::string url;
  std::optional<std::string> socket;
  std::optional<std::string> path;
  std::optional<std::string> note;
};

struct Endpoint {
  std::string_view name;
  std::string_view path;
  std::string_view note;
};

extern const std::array<Endpoint, 7> ENDPOINTS;

inline constexpr std::string_view kDefaultRegistry = "/mnt/data3/projects_real/system-manager/ports/ports.json";

// HARBORD_REGISTRY (when set and UTF-8), else the default path.
std::filesystem::path registry_path();
// The registry as answers name it: its file name, never its place on the
// host.
std::string source();
// Reads and parses registry_path(): "cannot read {file name}: {error}" or
// "cannot parse {file name}: {error}"; the path goes to the log.
std::expected<Registry, std::string> load();
// The text of a registry file; the error is the reader's.
std::expected<Registry, std::string> parse_registry(std::string_view text);

std::string_view default_proto();
// "{addr}:{port}", 127.0.0.1 when no addr is given.
std::string socket(const Allocation& a);
// A socket as a URL authority: an IPv6 address goes in brackets.
std::string url_authority(const Allocation& a);
// This server's own host:port from BIND_ADDR (default 127.0.0.1:8090).
std::string self_base();
std::optional<Address> resolve(const Registry& registry, std::string_view name);
// The first allocation of that name.
const Allocation* find_allocation(const Registry& registry, std::string_view name);
const Endpoint* find_endpoint_by_name(std::string_view name);

nlohmann::json allocation_json(const Allocation& a);
nlohmann::json address_json(const Address& a);

// & < > " escaped; the apostrophe stays.
std::string html_escape(std::string_view s);

// The names of the built-in endpoints, in table order.
nlohmann::json endpoint_names();

}  // namespace quillory::ports
