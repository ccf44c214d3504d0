// The identities and avatars peers have stored here, with who sent each
// first: the storage's files plus, beside each "{id}.json", a "{id}.from"
// naming its first sender and the record's time stamp (an identity's
// `updated`, an avatar's `created`). What the files hold is read once, when
// the index is built; afterwards the index follows every write.
//
// A record is replaced only by one at least as new, and only by its first
// sender or by the sender the caller vouches for (the peer whose own
// identity it is); a record found without its sender file (stored before
// senders were kept) only by the latter. Bytes and files count against the
// room the caller gives.
//
// Not locked: MeshState serializes every call under its write lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/mesh/remote_rules.hpp"
#include "server/model/mesh.hpp"
#include "server/model/storage.hpp"

namespace quillory::mesh {

class RemoteRecords {
 public:
  enum class Kind { identity, avatar };
  struct Held {
    std::string from;  // "" when stored before senders were kept
    std::uint64_t stamp = 0;
    std::uint64_t bytes = 0;
  };

  explicit RemoteRecords(std::shared_ptr<storage::Storage> storage);

  const Held* find(Kind kind, std::string_view id) const;
  Usage usage_of(std::string_view sender) const;
  Usage total() const { return total_; }

  // Stores the record as sent by from. vouched: from may replace the record
  // whoever stored it. Refusals: 400 for an id that cannot be a file
  // name or holds control or bidirectional formatting characters, 403 for
  // another sender's record, 409 for one older than what is stored, 429
  // past the room left, 500 when the file cannot be written.
  std::expected<void, Refusal> put_identity(const model::Identity& identity, const std::string& from, bool vouched,
                                            Usage peer_room, Usage total_room);
  // An avatar is vouched for by no one: only its first sender replaces it.
  std::expected<void, Refusal> put_avatar(const model::Avatar& avatar, const std::string& from, Usage peer_room,
                                          Usage total_room);

 private:
  template <class Save>
  std::expected<void, Refusal> put(Kind kind, const std::string& id, const std::string& from, std::uint64_t stamp,
                                   std::uint64_t bytes, bool vouched, Usage peer_room, Usage total_room, Save save);
  void scan(Kind kind);
  std::map<std::string, Held, std::less<>>& index(Kind kind) { return kind == Kind::identity ? identities_ : avatars_; }
  const std::map<std::string, Held, std::less<>>& index(Kind kind) const {
    return kind == Kind::identity ? identities_ : avatars_;
  }

  std::shared_ptr<storage::Storage> storage_;
  std::map<std::string, Held, std::less<>> identities_;
  std::map<std::string, Held, std::less<>> avatars_;
  std::map<std::string, Usage, std::less<>> per_sender_;
  Usage total_;
};

}  // namespace quillory::mesh
