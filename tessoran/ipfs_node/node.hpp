// The local IPFS node, measured afresh per request: three TCP probes of its
// ports, then its RPC API read (never changed). Nothing here fails: what
// could not be read stays absent. Blocking; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tessoran/ipfs_node/esc.hpp"

namespace tessoran::ipfs_node {

struct Port {
  std::string_view name;
  std::uint64_t millis = 0;
  std::uint16_t port = 0;
  bool up = false;
};

struct Node {
  std::optional<std::uint64_t> repo_size, storage_max, num_objects, peers, pinned_recursive;
  std::vector<Port> ports;
  std::optional<std::string> version, repo_version, peer_id, api_error;
};

// Where the node is; production uses the defaults only, tests point it at a
// stand-in.
struct NodeAddress {
  std::string host = "127.0.0.1";
  std::uint16_t api = 5001;
  std::uint16_t gateway = 8118;
  std::uint16_t swarm = 4501;
};

// An RPC answer is read whole, so it is capped; each call has 4 s.
inline constexpr std::uint64_t kRpcCap = 16u << 20;

// The client's timeout, connect timeout and caps are set per call here.
Node measure(const qy::http::Client& client);
Node measure_at(const qy::http::Client& client, const NodeAddress& at);

// POST {base}/api/v0/{endpoint}[?query]: the 2xx body, else "POST {url}: …".
std::expected<std::string, std::string> rpc(const qy::http::Client& client, const NodeAddress& at,
                                            std::string_view endpoint, std::string_view query);
Port probe(std::string_view name, const std::string& host, std::uint16_t port);

std::optional<std::string> as_str(const nlohmann::json& v, std::string_view member);
// The first member present decides alone.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v, const std::vector<std::string_view>& members);
std::vector<nlohmann::json> json_lines(std::string_view text);

nlohmann::json snapshot(const Node& n);
std::string fragment(const Node& n);
// "1023 B", "1.0 KiB" … at most TiB.
std::string human(std::uint64_t n);

}  // namespace tessoran::ipfs_node
