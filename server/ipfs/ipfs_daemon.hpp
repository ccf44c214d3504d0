// The in-process IPFS node: its control operations (nothing is ever
// launched), its status record, the pinned CID list, and the status tile
// page with its JSON document. Each call reads the environment, the
// repository and the pins file afresh; no state of its own, any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillory::ipfs_daemon {

struct PeerInfo {
  std::string id;
  std::vector<std::string> addresses;
  double reputation = 0;
};

inline constexpr std::string_view kInProcess =
    "the IPFS node is in-process; stop the pastebin service to stop it";

// "started" is always false; an error text when there is no repository.
std::expected<bool, std::string> start_daemon();
// Members in name order: api_url, blocks, bytes, gateway_url, gateways,
// mode, pinned_bytes, pins, repo_path, running, writes_require_token.
nlohmann::json daemon_status();
std::vector<std::string> list_pins();

}  // namespace quillory::ipfs_daemon

namespace quillory::ipfs_tile {

// {"daemon": ..., "peers": [], "pins": [...], "tile": "ipfs"}
nlohmann::json status_json();
// The HTML page of the tile.
std::string render_tile();

}  // namespace quillory::ipfs_tile
