// The state file's records: one declaration each, read tolerantly (unknown
// members skipped; absent defaulted members take their defaults) and
// written pretty in declaration order.
#include "lib/json/record.hpp"
#include "server/rooms/room_control.hpp"

namespace quillory::room_control {

namespace j = qy::json;

namespace {

// The static is built on the first call and shared afterwards, which spares the records any
// dependence on initialization order between source files. The members with defaults may be
// missing from a file: a room stored without "members" loads with an empty list, while one without
// "code" is refused.
const j::Record<RoomRecord>& room_record() {
  static const j::Record<RoomRecord> r{"RoomRecord",
                                       {
                                           j::required("room", &RoomRecord::room),
                                           j::required("relay", &RoomRecord::relay),
                                           j::required("origin", &RoomRecord::origin),
                                           j::required("peer", &RoomRecord::peer),
                                           j::with_default("name", &RoomRecord::name),
                                           j::with_default("tags", &RoomRecord::tags),
                                           j::required("code", &RoomRecord::code),
                                           j::with_default("cursor", &RoomRecord::cursor),
                                           j::with_default("channel_post", &RoomRecord::channel_post),
                                           j::required("created", &RoomRecord::created),
                                           j::with_default("members", &RoomRecord::members),
                                       }};
  return r;
}

// Serves both the state file and paste_json, so a member renamed or moved here changes the stored
// form and the JSON form together. A paste that was not made from a package can leave "kind",
// "package" and "package_version" out when read.
const j::Record<PasteRecord>& paste_record_rec() {
  static const j::Record<PasteRecord> r{"PasteRecord",
                                        {
                                            j::required("id", &PasteRecord::id),
                                            j::required("room", &PasteRecord::room),
                                            j::required("title", &PasteRecord::title),
                                            j::with_default("tags", &PasteRecord::tags),
                                            j::with_default("source_paste", &PasteRecord::source_paste),
                                            j::required("cipher_cid", &PasteRecord::cipher_cid),
                                            j::required("cipher_bytes", &PasteRecord::cipher_bytes),
                                            j::required("sha256_cipher", &PasteRecord::sha256_cipher),
                                            j::required("posts", &PasteRecord::posts),
                                            j::required("cursor", &PasteRecord::cursor),
                                            j::required("redacted", &PasteRecord::redacted),
                                            j::with_default("kind", &PasteRecord::kind),
                                            j::with_default("package", &PasteRecord::package),
                                            j::with_default("package_version", &PasteRecord::package_version),
                                            j::required("created", &PasteRecord::created),
                                        }};
  return r;
}

// Nests the two records above, and calling their functions here makes sure they exist before this
// one is built. With all three members defaulted, an empty object reads as a state with no rooms
// and no pastes.
const j::Record<State>& state_record() {
  static const j::Record<State> r{"State",
                                  {
                                      j::with_default("rooms", &State::rooms, room_record()),
                                      j::with_default("pastes", &State::pastes, paste_record_rec()),
                                      j::with_default("seq", &State::seq),
                                  },
                                  j::ArrayForm::prefix};
  return r;
}

}  // namespace

// Goes through the same record as read_state, so the two cannot disagree on names or order.
std::string write_state(const State& state) { return state_record().write_pretty(state); }

// A text that does not read comes back as an error message; no half-filled State reaches the
// caller.
std::expected<State, std::string> read_state(std::string_view text) { return state_record().read(text); }

// The generic form has the record's full set of members, including cipher_bytes, so a caller that
// answers with less has to remove them itself.
nlohmann::json paste_json(const PasteRecord& p) { return paste_record_rec().to_generic(p); }

}  // namespace quillory::room_control
