// Mesh identity records: Identity, Avatar, MeshPeer (with MeshPeerStatus)
// and MeshMessage (with MeshMessageKind), readers from text or bytes and
// writers in compact and indented layouts (same members, same order).
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::model {

struct Identity {
  std::string id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_id;
  std::optional<std::string> bio;
  std::vector<std::string> relays;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  bool operator==(const Identity&) const = default;
};

struct Avatar {
  std::string id;
  std::string owner;
  std::optional<std::string> data_url;
  std::optional<std::string> ipfs_cid;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::uint64_t created = 0;
  bool operator==(const Avatar&) const = default;
};

enum class MeshPeerStatus { Online, Offline, Unknown };

struct MeshPeer {
  std::string id;
  Identity identity;
  std::string relay;
  std::uint64_t last_seen = 0;
  MeshPeerStatus status = MeshPeerStatus::Unknown;
  bool operator==(const MeshPeer&) const = default;
};

enum class MeshMessageKind { IdentityAnnounce, RoomSync, PasteSync, AvatarSync, RelayPing, PortRoute };

struct MeshMessage {
  std::string id;
  std::string from;
  std::optional<std::string> to;
  MeshMessageKind kind = MeshMessageKind::RelayPing;
  std::string payload;
  std::uint64_t timestamp = 0;
  bool operator==(const MeshMessage&) const = default;
};

std::string_view status_name(MeshPeerStatus s);
std::string_view kind_name(MeshMessageKind k);

// Readers: a JSON object (or the array form with every value present).
std::expected<Identity, std::string> read_identity(std::string_view text);
std::expected<Avatar, std::string> read_avatar(std::string_view text);
std::expected<MeshPeer, std::string> read_mesh_peer(std::string_view text);
std::expected<std::vector<MeshPeer>, std::string> read_mesh_peers(std::string_view text);
std::expected<MeshMessage, std::string> read_mesh_message(std::string_view text);

// Compact writers.
std::string write_identity(const Identity& r);
std::string write_mesh_peer(const MeshPeer& r);
std::string write_mesh_peers(const std::vector<MeshPeer>& peers);
std::string write_mesh_message(const MeshMessage& r);

// Indented writers: one member per line, two spaces per level.
std::string write_identity_pretty(const Identity& r);
std::string write_avatar_pretty(const Avatar& r);
std::string write_mesh_peers_pretty(const std::vector<MeshPeer>& peers);

}  // namespace quillory::model
