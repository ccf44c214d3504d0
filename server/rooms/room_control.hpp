// The room controller: the one object through which the server reads and
// changes the rooms it created or joined and the room pastes it sealed.
//
// All room data is one State (rooms, pastes, seq) kept in memory behind the
// state-file store of server/core: a change is made on a copy under the
// lock, the whole state file is written, and only then is the copy swapped
// in, so a failed save changes nothing. The file holds every invite code
// (every room secret): it is written 0600. No operation holds the lock
// while it waits on a relay or an IPFS peer: it copies what it needs,
// releases the lock, works, and locks again to record the result. A change
// that throws poisons the lock ("state lock poisoned").
//
// Answers are JSON values with members in key order; no answer but those of
// create, join (and a publication that creates its room) carries a room's
// invite code, and the link answer carries the invite link.
//
// Thread-safety: every member function may run on any thread at once.
// dispose, open_paste, fetch_lines, ipfs_add and ipfs_block wait on the
// network (relay, peer) through the outbound-wait pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "server/core/failure.hpp"
#include "server/core/request_fields.hpp"
#include "lib/state/state_file.hpp"
#include "server/core/tags.hpp"

namespace quillory::room_control {

struct RoomRecord {
  std::string room;
  std::string relay;
  std::string origin;
  std::string peer;
  std::string name;
  std::vector<std::string> tags;
  std::string code;
  std::uint64_t cursor = 0;
  std::string channel_post;
  std::string created;
  // The agents that created the room here or joined it with its invite;
  // only they may read or change it. Absent in older files: nobody until
  // an agent joins with the invite.
  std::vector<std::string> members;
  bool operator==(const RoomRecord&) const = default;
};

struct PasteRecord {
  std::string id;
  std::string room;
  std::string title;
  std::vector<std::string> tags;
  std::string source_paste;
  std::string cipher_cid;
  std::uint64_t cipher_bytes = 0;
  std::string sha256_cipher;
  std::uint64_t posts = 0;
  std::uint64_t cursor = 0;
  bool redacted = false;
  std::string kind;
  std::string package;
  std::string package_version;
  std::string created;
  bool operator==(const PasteRecord&) const = default;
};

struct State {
  std::map<std::string, RoomRecord> rooms;
  std::map<std::string, PasteRecord> pastes;
  std::uint64_t seq = 0;
  bool operator==(const State&) const = default;
};

// The state file's text: pretty, declared member order, no final newline.
std::string write_state(const State& state);
std::expected<State, std::string> read_state(std::string_view text);
// A paste record as an answer value (members in key order).
nlohmann::json paste_json(const PasteRecord& p);

// A new room record from the answer of room creation or joining.
std::expected<RoomRecord, std::string> room_record_from_value(const nlohmann::json& answer,
                                                              std::string_view fallback_origin,
                                                              std::string_view name,
                                                              const std::vector<std::string>& tags);

// The origin of invite links: ROOM_INVITE_ORIGIN, else BASE_URL (or the
// built-in public origin) + BASE_PATH (default "/pastebin") + "/rooms".
std::string invite_origin();
// A request body turned into the codec's JSON input with an "origin".
std::expected<std::string, std::string> with_invite_origin(std::string_view body);

// The largest package archive sealed into a room (64 MiB).
inline constexpr std::uint64_t kPackageArchiveLimit = 64ull << 20;

// "qvr_{first 12 of room}_{seq, at least six digits}".
std::string room_paste_id(std::string_view room, std::uint64_t seq);

// Whether the IPFS write token may travel to this API: https, or http to a
// loopback host.
bool token_allowed(std::string_view api_url);

class Control {
 public:
  static std::expected<std::shared_ptr<Control>, std::string> open(std::filesystem::path state_path,
                                                                   std::string ipfs_api,
                                                                   std::optional<std::string> ipfs_token,
                                                                   std::string registry_url = "http://127.0.0.1:4000");

  const std::filesystem::path& state_path() const { return state_path_; }
  const std::string& ipfs_api() const { return ipfs_api_; }
  const std::string& registry_url() const { return registry_url_; }

  // Queries and settings.
  std::expected<nlohmann::json, core::Failure> list_rooms(std::optional<std::string> tag,
                                                        std::optional<std::string> q) const;
  std::expected<nlohmann::json, core::Failure> list_posts(std::optional<std::string> tag,
                                                        std::optional<std::string> q) const;
  std::expected<nlohmann::json, core::Failure> list_pastes(std::string_view room) const;
  std::expected<nlohmann::json, core::Failure> room_info(std::string_view room) const;
  std::expected<std::pair<RoomRecord, PasteRecord>, core::Failure> paste_record(std::string_view room,
                                                                              std::string_view id) const;
  std::expected<RoomRecord, core::Failure> room_clone(std::string_view room) const;
  std::expected<nlohmann::json, core::Failure> set_room_tags(std::string_view room, std::string_view body);
  std::expected<nlohmann::json, core::Failure> set_channel_post(std::string_view room, std::string_view post);
  std::expected<nlohmann::json, core::Failure> scan(std::string_view body) const;

  // Creating and joining. The agent (when given) becomes a member.
  std::expected<nlohmann::json, core::Failure> create_room(std::string_view body, std::string_view agent = {});
  std::expected<nlohmann::json, core::Failure> join_room(std::string_view body, std::string_view agent = {});
  // Whether agent is a member of room; unknown_room when there is no such room.
  enum class Membership { member, not_member, unknown_room };
  Membership membership(std::string_view room, std::string_view agent) const;
  std::expected<nlohmann::json, core::Failure> room_link_for_relay(std::string_view room,
                                                                 std::optional<std::string> relay) const;

  // Sealing into a room, and the two transports.
  std::expected<nlohmann::json, core::Failure> dispose(std::string_view room, std::string_view request);
  struct RelayBatch {
    std::uint64_t cursor = 0;
    bool truncated = false;
    std::vector<std::string> posts;
  };
  std::expected<RelayBatch, core::Failure> fetch_lines(std::string_view relay, std::string_view room,
                                                     std::uint64_t cursor) const;
  std::expected<std::string, core::Failure> ipfs_add(std::string_view bytes) const;
  // A crate of the registry at registry_url, sealed as a "pelmor-package"
  // room paste; waits on the registry and the ciphertext store.
  std::expected<nlohmann::json, core::Failure> publish_package(std::string_view room, std::string_view request);

  // Opening a room paste.
  std::expected<nlohmann::json, core::Failure> open_paste(std::string_view room, std::string_view id) const;
  std::expected<std::pair<PasteRecord, std::string>, core::Failure> paste_cipher(std::string_view room,
                                                                               std::string_view id) const;
  std::expected<std::string, core::Failure> ipfs_block(std::string_view cid) const;

  // For tests: the store itself (to poison it or plant temporaries).
  qy::state::StateStore<State>& store() { return *store_; }

 private:
  Control() = default;
  std::expected<nlohmann::json, core::Failure> add_room(std::string_view body, bool join, std::string_view agent);

  std::filesystem::path state_path_;
  std::string ipfs_api_;
  std::string registry_url_;
  std::optional<std::string> ipfs_token_;
  qy::http::Client client_;
  std::shared_ptr<qy::state::StateStore<State>> store_;
  // The highest room paste id number handed out by this process, so an id
  // is never issued twice even after a failed save.
  std::uint64_t issued_ = 0;
};

}  // namespace quillory::room_control
