/*
 * Keeps an in-memory index of the identities and avatars stored for peers and decides whether a
 * new one may be written. The constructor fills the index by scanning both folders. put_identity
 * and put_avatar share put, which checks id, sender, stamp and room in that order, saves the
 * record, writes the sender file and only then changes the index and the usage counts. A refused
 * or failed save therefore leaves the index and the counts as they were.
 */
#include "server/mesh/remote_records.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::mesh {

namespace {

namespace fs = std::filesystem;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::mesh"};
  return log;
}

std::string_view folder_of(RemoteRecords::Kind kind) {
  return kind == RemoteRecords::Kind::identity ? "identities" : "avatars";
}
std::string_view noun_of(RemoteRecords::Kind kind) {
  return kind == RemoteRecords::Kind::identity ? "identity" : "avatar";
}

constexpr std::size_t kMaxSenderFileBytes = 4096;
// Files of the stored kinds are written by this server: far below this.
constexpr std::size_t kMaxLegacyRecordBytes = 1u << 20;

// Gives nothing when the file cannot be read, is not JSON or lacks a usable field; a failed parse
// does not throw and is simply not an object. A negative or fractional stamp is turned down too.
// The byte count stays 0 because scan sets it from the record file.
std::optional<RemoteRecords::Held> read_sender_file(const fs::path& path) {
  auto text = qy::fs::read_file(path, kMaxSenderFileBytes);
  if (!text) return std::nullopt;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object() || !v.contains("from") || !v["from"].is_string() || !v.contains("stamp") ||
      !v["stamp"].is_number_unsigned())
    return std::nullopt;
  return RemoteRecords::Held{v["from"].get<std::string>(), v["stamp"].get<std::uint64_t>(), 0};
}

// Takes the stamp from the record itself when there is no usable sender file. An unreadable record
// gives 0, and no incoming stamp is below that.
std::uint64_t legacy_stamp(RemoteRecords::Kind kind, const fs::path& path) {
  auto text = qy::fs::read_file(path, kMaxLegacyRecordBytes);
  if (!text) return 0;
  if (kind == RemoteRecords::Kind::identity) {
    auto r = model::read_identity(*text);
    return r ? r->updated : 0;
  }
  auto r = model::read_avatar(*text);
  return r ? r->created : 0;
}

}  // namespace

RemoteRecords::RemoteRecords(std::shared_ptr<storage::Storage> storage) : storage_(std::move(storage)) {
  scan(Kind::identity);
  scan(Kind::avatar);
}

void RemoteRecords::scan(Kind kind) {
  const fs::path dir = storage_->root() / folder_of(kind);
  std::error_code ec;
  // A folder that cannot be opened sets ec and ends the loop at once, leaving that kind empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    std::error_code fe;
    if (!model::valid_paste_id(id) || !it->is_regular_file(fe)) continue;
    const auto size = it->file_size(fe);
    if (fe) continue;
    // Records without a known sender are held, and counted, under the empty name.
    Held h = read_sender_file(dir / (id + ".from")).value_or(Held{"", legacy_stamp(kind, p), 0});
    h.bytes = size;
    // Must come before the move below, while h.from still holds the name.
    per_sender_[h.from] += Usage{1, size};
    total_ += Usage{1, size};
    index(kind).emplace(id, std::move(h));
  }
}

const RemoteRecords::Held* RemoteRecords::find(Kind kind, std::string_view id) const {
  const auto& idx = index(kind);
  auto it = idx.find(id);
  return it == idx.end() ? nullptr : &it->second;
}

Usage RemoteRecords::usage_of(std::string_view sender) const {
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? Usage{} : it->second;
}

template <class Save>
std::expected<void, Refusal> RemoteRecords::put(Kind kind, const std::string& id, const std::string& from,
                                                std::uint64_t stamp, std::uint64_t bytes, bool vouched,
                                                Usage peer_room, Usage total_room, Save save) {
  const std::string noun(noun_of(kind));
  if (!model::valid_paste_id(id) || has_control_or_bidi(id))
    return std::unexpected(Refusal{400, "record id cannot be a file name: " + qy::text::debug_quoted(id)});
  auto& idx = index(kind);
  auto it = idx.find(id);
  Usage need{1, bytes};
  if (it != idx.end()) {
    const Held& h = it->second;
    // An empty stored sender matches nobody, not even an empty from, so such a record gives way
    // only to a vouched call.
    if (!vouched && (h.from.empty() || h.from != from))
      return std::unexpected(Refusal{
          403, noun + " " + qy::text::debug_quoted(id) + " was first stored from " +
                   (h.from.empty() ? std::string("a sender not kept") : qy::text::debug_quoted(h.from))});
    // Equal stamps pass, so the same record can be sent again: with 100 stored, 99 gets 409 and
    // 100 replaces it.
    if (stamp < h.stamp)
      return std::unexpected(Refusal{409, "a newer " + noun + " " + qy::text::debug_quoted(id) + " is stored (" +
                                              std::to_string(h.stamp) + ", not " + std::to_string(stamp) + ")"});
    // A replacement needs no new record and only its growth in bytes: going from 500 to 700 needs
    // 200, going from 700 to 500 needs 0 and passes even with no room left.
    need = Usage{0, bytes > h.bytes ? bytes - h.bytes : 0};
  }
  if (need.records > peer_room.records || need.bytes > peer_room.bytes)
    return std::unexpected(Refusal{429, "the sender's share of remote records here is used up"});
  if (need.records > total_room.records || need.bytes > total_room.bytes)
    return std::unexpected(Refusal{429, "the share of remote records here is used up"});
  if (auto saved = save(); !saved) return std::unexpected(Refusal{500, saved.error()});

  const fs::path sender_file = storage_->root() / folder_of(kind) / (id + ".from");
  const std::string text = qy::json::dump(nlohmann::json{{"from", from}, {"stamp", stamp}});
  // A failure is only logged because the record is already saved; the index below still takes the
  // new sender.
  if (auto w = qy::fs::write_atomic(sender_file, text); !w)
    logger().warn("cannot keep the sender of {} {}: {}", noun, id, w.error());

  // The old size comes off the previous sender, who can differ from the new one after a vouched
  // replacement. The new size is added after the branch, for new and replaced records alike.
  if (it != idx.end()) {
    Usage& was = per_sender_[it->second.from];
    was.records -= 1;
    was.bytes -= it->second.bytes;
    total_.records -= 1;
    total_.bytes -= it->second.bytes;
    // Needs the old name, so it runs before the entry is overwritten; was must not be used after
    // the erase.
    if (was.records == 0) per_sender_.erase(it->second.from);
    it->second = Held{from, stamp, bytes};
  } else {
    idx.emplace(id, Held{from, stamp, bytes});
  }
  per_sender_[from] += Usage{1, bytes};
  total_ += Usage{1, bytes};
  return {};
}

std::expected<void, Refusal> RemoteRecords::put_identity(const model::Identity& identity, const std::string& from,
                                                         bool vouched, Usage peer_room, Usage total_room) {
  // Measured before saving, because put has to check the room first.
  const std::uint64_t bytes = model::write_identity_pretty(identity).size();
  return put(Kind::identity, identity.id, from, identity.updated, bytes, vouched, peer_room, total_room,
             [&] { return storage_->save_identity(identity); });
}

std::expected<void, Refusal> RemoteRecords::put_avatar(const model::Avatar& avatar, const std::string& from,
                                                       Usage peer_room, Usage total_room) {
  const std::uint64_t bytes = model::write_avatar_pretty(avatar).size();
  return put(Kind::avatar, avatar.id, from, avatar.created, bytes, false, peer_room, total_room,
             [&] { return storage_->save_avatar(avatar); });
}

}  // namespace quillory::mesh
