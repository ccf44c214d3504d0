// The controller's start, its queries and settings, and creating, joining
// and re-linking rooms.
#include <algorithm>
#include <unordered_map>

#include "lib/cli/cli.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/settings.hpp"
#include "server/intake/privacy.hpp"
#include "server/model/redact.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"

namespace quillory::room_control {

using nlohmann::json;
using qy::text::join;
using Expected = std::expected<json, core::Failure>;
using core::Failure;
using core::FailureKind;

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool valid_room_id(std::string_view room) {
  if (room.empty() || room.size() > 128) return false;
  return std::all_of(room.begin(), room.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

Failure unknown_room(std::string_view room) { return {FailureKind::not_found, "unknown room: " + std::string(room)}; }

// Normalises a tag filter: " ##News " becomes "news". An absent filter, a blank one and one of
// hash signs alone all give nullopt, which tag_matches() takes as no filter.
std::optional<std::string> filter_tag(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  std::string_view t = qy::text::trim(*tag);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  std::string lower = qy::text::to_lower(t);
  if (lower.empty()) return std::nullopt;
  return lower;
}

std::optional<std::string> filter_q(const std::optional<std::string>& q) {
  if (!q) return std::nullopt;
  std::string lower = qy::text::to_lower(qy::text::trim(*q));
  if (lower.empty()) return std::nullopt;
  return lower;
}

// Matches part of a tag, so the filter "art" finds "party". The filter comes lowered from
// filter_tag(), and the tags are compared as stored.
bool tag_matches(const std::vector<std::string>& tags, const std::optional<std::string>& filter) {
  if (!filter) return true;
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return t.find(*filter) != std::string::npos; });
}

bool text_matches(const std::string& text, const std::optional<std::string>& q) {
  if (!q) return true;
  return qy::text::to_lower(text).find(*q) != std::string::npos;
}

// The record's invite code and member list are left out, so list_rooms() and room_info() do not
// give them away.
json room_entry(const RoomRecord& r, std::uint64_t pastes) {
  return json{{"room", r.room},     {"name", r.name},     {"tags", r.tags},     {"relay", r.relay},
              {"origin", r.origin}, {"peer", r.peer},     {"cursor", r.cursor}, {"pastes", pastes},
              {"created", r.created}};
}

// The room name and tags pass the privacy scan before anything is stored.
std::expected<void, Failure> scan_room(std::string_view name, const std::vector<std::string>& given,
                                      const std::vector<std::string>& tags, std::string_view what) {
  // Both the tags as given and their cleaned form are handed over, along with the name, so the
  // scan is not limited to the form that will be stored.
  auto report = privacy_scan::scan(std::string(name) + "\n" + tags_scan_text(given, tags));
  if (report.clean()) return {};
  return std::unexpected(Failure{FailureKind::refused, "privacy scan refused " + std::string(what) + ": found " +
                                                           join(report.findings(), ", ") +
                                                           " \xE2\x80\x94 remove it before posting"});
}

}  // namespace

// Pads the sequence number to six digits: room abcdef0123456789 with 42 gives
// qvr_abcdef012345_000042. Longer numbers are kept whole, so 1234567 has seven digits and text
// order no longer follows number order from there.
std::string room_paste_id(std::string_view room, std::uint64_t seq) {
  std::string n = std::to_string(seq);
  if (n.size() < 6) n.insert(0, 6 - n.size(), '0');
  return "qvr_" + std::string(room.substr(0, 12)) + "_" + n;
}

// Decides from the text of the URL, without resolving a name. Any https URL passes; plain http
// passes when the host is localhost, ::1 or a dotted address beginning with 127. Other schemes and
// a missing scheme fail.
bool token_allowed(std::string_view url) {
  std::string lower = qy::text::ascii_lower(url);
  if (lower.rfind("https://", 0) == 0) return true;
  if (lower.rfind("http://", 0) != 0) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information in front of the host. For localhost:1@other the host is other; without
  // this step the cut at the first colon would leave localhost and pass.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 host stands in brackets and has colons of its own, so [::1]:5001 is cut at the bracket
  // to ::1. A bracket left open fails.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    auto part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // The length and digit tests come first, so stoi() gets one to three digits and cannot throw.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// ROOM_INVITE_ORIGIN, when not blank, is used as it is apart from trimming. Otherwise the origin
// is put together from BASE_URL, or the default origin when that is unset or blank, then BASE_PATH
// and "/rooms".
std::string invite_origin() {
  if (auto o = qy::cli::process_env("ROOM_INVITE_ORIGIN")) {
    std::string_view t = qy::text::trim(*o);
    if (!t.empty()) return std::string(t);
  }
  std::string base;
  if (auto b = qy::cli::process_env("BASE_URL")) base = strip_trailing_slashes(qy::text::trim(*b));
  if (base.empty()) base = std::string(core::kDefaultPublicOrigin);
  // This default holds when BASE_PATH is unset. A BASE_PATH of "/" strips to nothing, which puts
  // the rooms directly under the base.
  std::string path = "/pastebin";
  if (auto p = qy::cli::process_env("BASE_PATH")) path = *p;
  path = strip_trailing_slashes(qy::text::trim(path));
  return base + path + "/rooms";
}

// Brings a request body into the object form handed to room_yeb, in three cases: a blank body
// gives just an origin, text not starting with a brace is taken as the invite, and an object keeps
// its fields, with an origin filled in if it has no usable one. Text that starts with a brace but
// does not parse is an error.
std::expected<std::string, std::string> with_invite_origin(std::string_view body) {
  std::string origin = invite_origin();
  std::string_view t = qy::text::trim(body);
  if (t.empty()) return qy::json::dump(json{{"origin", origin}});
  if (t.front() != '{') return qy::json::dump(json{{"invite", std::string(t)}, {"origin", origin}});
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto it = obj->find("origin");
  bool keep = it != obj->end() && it->is_string() && !qy::text::trim(it->get_ref<const std::string&>()).empty();
  if (!keep) (*obj)["origin"] = origin;
  return qy::json::dump(*obj);
}

// Builds the record to store from a room_yeb answer. Room id, relay and peer come from the decoded
// invite code, not from the answer's own fields, so an answer without a readable code gives no
// record. Members, cursor and channel post are not set here.
std::expected<RoomRecord, std::string> room_record_from_value(const json& answer, std::string_view fallback_origin,
                                                              std::string_view name,
                                                              const std::vector<std::string>& tags) {
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_string()) return std::unexpected("room answer has no invite code");
  auto inv = room_yeb::decode_invite(code->get_ref<const std::string&>());
  if (!inv) return std::unexpected(inv.error());
  std::string link;
  if (auto l = answer.find("link"); l != answer.end() && l->is_string()) link = *l;
  std::string origin(fallback_origin);
  // The part before the hash sign is the origin: /rooms#abc gives /rooms. A link that starts with
  // the hash sign has no such part, so the fallback stays.
  if (auto hash = link.find('#'); hash != std::string::npos && hash > 0) origin = link.substr(0, hash);
  RoomRecord r;
  r.room = inv->room();
  r.relay = inv->relay;
  r.origin = std::move(origin);
  r.peer = inv->peer;
  r.name = redact::scrub(name);
  r.tags = clean_tags(tags);
  r.code = code->get<std::string>();
  r.created = qy::text::rfc3339_utc_now();
  return r;
}

std::expected<std::shared_ptr<Control>, std::string> Control::open(std::filesystem::path state_path,
                                                                   std::string ipfs_api,
                                                                   std::optional<std::string> ipfs_token,
                                                                   std::string registry_url) {
  auto store = qy::state::StateStore<State>::open(state_path, read_state, write_state);
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<Control> c(new Control());
  // The path is moved into the object after the store has been opened with it.
  c->state_path_ = std::move(state_path);
  c->ipfs_api_ = std::move(ipfs_api);
  if (ipfs_token && !qy::text::trim(*ipfs_token).empty()) c->ipfs_token_ = std::move(ipfs_token);
  c->registry_url_ = std::move(registry_url);
  c->store_ = std::move(*store);
  return c;
}

// Returns a copy, so callers can use the record after the read has ended. An id of the wrong form
// is refused before the state is looked at.
std::expected<RoomRecord, Failure> Control::room_clone(std::string_view room) const {
  if (!valid_room_id(room)) return std::unexpected("room must be 1..=128 ASCII alphanumeric characters");
  auto r = store_->read([&](const State& s) -> std::expected<RoomRecord, Failure> {
    auto it = s.rooms.find(std::string(room));
    if (it == s.rooms.end()) return std::unexpected(unknown_room(room));
    return it->second;
  });
  if (!r) return std::unexpected(r.error());
  // read() wraps the lambda's result in an expected of its own: the outer one was tested above,
  // and *r is the inner one, which may itself hold the unknown-room failure.
  return std::move(*r);
}

Expected Control::list_rooms(std::optional<std::string> tag, std::optional<std::string> q) const {
  auto ft = filter_tag(tag);
  auto fq = filter_q(q);
  return store_->read([&](const State& s) {
    // One pass over the pastes serves all rooms. The keys are views into the state's strings and
    // the pointers below refer to its records, so neither may leave the lambda.
    std::unordered_map<std::string_view, std::uint64_t> counts;
    for (const auto& [id, p] : s.pastes) ++counts[p.room];
    std::vector<const RoomRecord*> rooms;
    for (const auto& [id, r] : s.rooms) rooms.push_back(&r);
    std::stable_sort(rooms.begin(), rooms.end(), [](const RoomRecord* a, const RoomRecord* b) {
      if (a->created != b->created) return a->created > b->created;
      return a->room < b->room;
    });
    json list = json::array();
    for (const auto* r : rooms) {
      if (!tag_matches(r->tags, ft)) continue;
      if (!text_matches(r->name + " " + r->room + " " + join(r->tags, " "), fq)) continue;
      auto c = counts.find(r->room);
      list.push_back(room_entry(*r, c == counts.end() ? 0 : c->second));
    }
    // Taken before the list is moved into the answer; it counts the rooms left after filtering.
    std::size_t n = list.size();
    return json{{"ok", true}, {"rooms", std::move(list)}, {"total", n}};
  });
}

// Lists pastes across all rooms with the same kinds of filter as list_rooms(), but the tag filter
// looks at the paste's tags, not the room's.
Expected Control::list_posts(std::optional<std::string> tag, std::optional<std::string> q) const {
  auto ft = filter_tag(tag);
  auto fq = filter_q(q);
  return store_->read([&](const State& s) {
    std::vector<const PasteRecord*> pastes;
    for (const auto& [id, p] : s.pastes) pastes.push_back(&p);
    std::stable_sort(pastes.begin(), pastes.end(), [](const PasteRecord* a, const PasteRecord* b) {
      if (a->created != b->created) return a->created > b->created;
      return a->id < b->id;
    });
    json list = json::array();
    for (const auto* p : pastes) {
      auto r = s.rooms.find(p->room);
      // A paste whose room has no record is still listed, with an empty room name.
      std::string room_name = r == s.rooms.end() ? "" : r->second.name;
      if (!tag_matches(p->tags, ft)) continue;
      if (!text_matches(p->title + " " + p->id + " " + join(p->tags, " ") + " " + room_name + " " + p->room, fq))
        continue;
      list.push_back(json{{"id", p->id},
                          {"room", p->room},
                          {"room_name", room_name},
                          {"title", p->title},
                          {"tags", p->tags},
                          {"source_paste", p->source_paste},
                          {"cipher_cid", p->cipher_cid},
                          {"cipher_bytes", p->cipher_bytes},
                          {"sha256_cipher", p->sha256_cipher},
                          {"posts", p->posts},
                          {"cursor", p->cursor},
                          {"redacted", p->redacted},
                          {"created", p->created}});
    }
    std::size_t n = list.size();
    return json{{"ok", true}, {"posts", std::move(list)}, {"total", n}};
  });
}

// The room is looked up first, so an unknown room is a failure while a known one without pastes
// gives an empty array.
Expected Control::list_pastes(std::string_view room) const {
  auto rec = room_clone(room);
  if (!rec) return std::unexpected(rec.error());
  return store_->read([&](const State& s) {
    json list = json::array();
    for (const auto& [id, p] : s.pastes)
      if (p.room == rec->room) list.push_back(paste_json(p));
    return json{{"ok", true}, {"room", rec->room}, {"pastes", std::move(list)}};
  });
}

Expected Control::room_info(std::string_view room) const {
  auto rec = room_clone(room);
  if (!rec) return std::unexpected(rec.error());
  return store_->read([&](const State& s) {
    std::uint64_t n = 0;
    for (const auto& [id, p] : s.pastes)
      if (p.room == rec->room) ++n;
    json out = room_entry(*rec, n);
    out["ok"] = true;
    out["channel_post"] = rec->channel_post;
    return out;
  });
}

std::expected<std::pair<RoomRecord, PasteRecord>, Failure> Control::paste_record(std::string_view room,
                                                                                 std::string_view id) const {
  auto rec = room_clone(room);
  if (!rec) return std::unexpected(rec.error());
  auto p = store_->read([&](const State& s) -> std::expected<PasteRecord, Failure> {
    auto it = s.pastes.find(std::string(id));
    // A paste that belongs to another room gets the same failure as one that does not exist, so
    // the answer does not tell them apart.
    if (it == s.pastes.end() || it->second.room != rec->room)
      return std::unexpected(Failure{FailureKind::not_found, "unknown paste: " + std::string(id)});
    return it->second;
  });
  if (!p) return std::unexpected(p.error());
  if (!*p) return std::unexpected(p->error());
  return std::pair{std::move(*rec), std::move(**p)};
}

// Adds tags and removes none. The scan runs before the change, so refused tags leave the state as
// it was.
Expected Control::set_room_tags(std::string_view room, std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto given = tag_texts_field(*obj, "tags");
  if (!given) return std::unexpected(given.error());
  const std::vector<std::string> tags = clean_tags(*given);
  auto report = privacy_scan::scan(tags_scan_text(*given, tags));
  if (!report.clean())
    return std::unexpected(Failure{FailureKind::refused, "privacy scan refused room tags: found " +
                                                             join(report.findings(), ", ") +
                                                             " \xE2\x80\x94 remove it before posting"});
  return store_->change([&](State& s) -> Expected {
    auto it = s.rooms.find(std::string(room));
    if (it == s.rooms.end()) return std::unexpected(unknown_room(room));
    auto& have = it->second.tags;
    for (const auto& t : tags) {
      // Repeated tags are skipped, and once the room holds kTagMaxCount tags the rest are dropped
      // without an error; the answer shows what the room has.
      if (std::find(have.begin(), have.end(), t) != have.end() || have.size() >= kTagMaxCount) continue;
      have.push_back(t);
    }
    return json{{"ok", true}, {"room", std::string(room)}, {"tags", have}};
  });
}

Expected Control::set_channel_post(std::string_view room, std::string_view post) {
  return store_->change([&](State& s) -> Expected {
    auto it = s.rooms.find(std::string(room));
    if (it == s.rooms.end()) return std::unexpected(unknown_room(room));
    it->second.channel_post = std::string(post);
    return json{{"ok", true}, {"room", std::string(room)}, {"channel_post", std::string(post)}};
  });
}

// Reports what the scan finds without storing or refusing anything. An absent text or title counts
// as empty.
Expected Control::scan(std::string_view body) const {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto text = str_field(*obj, "text");
  if (!text) return std::unexpected(text.error());
  auto title = str_field(*obj, "title");
  if (!title) return std::unexpected(title.error());
  auto given = tag_texts_field(*obj, "tags");
  if (!given) return std::unexpected(given.error());
  auto report = privacy_scan::scan(title->value_or("") + "\n" + text->value_or("") + "\n" +
                                   tags_scan_text(*given, clean_tags(*given)));
  return json::parse(report.to_json().dump());
}

// Shared path of creating and joining. The name and tags are scanned first, then room_yeb creates
// or joins the room, its answer is turned into a record, and one change of the state stores it. An
// error before that change leaves the state untouched. agent is the caller to be listed as a
// member, and may be empty.
Expected Control::add_room(std::string_view body, bool join_it, std::string_view agent) {
  // A body that is not an object is plain text, so obj stays empty and the lookups below find no
  // name or tags.
  std::string_view lead = qy::text::trim_start(body);
  json obj = json::object();
  if (!lead.empty() && lead.front() == '{') {
    auto o = parse_object(body);
    if (!o) return std::unexpected(o.error());
    obj = std::move(*o);
  }
  auto name = str_field(obj, "name");
  if (!name) return std::unexpected(name.error());
  auto given = tag_texts_field(obj, "tags");
  if (!given) return std::unexpected(given.error());
  const std::vector<std::string> tags = clean_tags(*given);
  if (auto ok = scan_room(name->value_or(""), *given, tags, "room post"); !ok) return std::unexpected(ok.error());

  std::string input;
  std::string_view t = qy::text::trim(body);
  // Plain text means different things: for creating, abc is sent as the peer; for joining,
  // with_invite_origin() sends it as the invite. Blank and object bodies take the second road in
  // both cases.
  if (!join_it && !t.empty() && t.front() != '{') {
    input = qy::json::dump(json{{"origin", invite_origin()}, {"peer", std::string(t)}});
  } else {
    auto in = with_invite_origin(body);
    if (!in) return std::unexpected(in.error());
    input = std::move(*in);
  }
  room_yeb::Config none;
  auto answer = join_it ? room_yeb::room_join(none, input) : room_yeb::room_create(none, input);
  if (!answer) return std::unexpected(answer.error());
  std::string fallback = invite_origin();
  if (!join_it) {
    if (auto l = answer->find("link"); l != answer->end() && l->is_string()) {
      const std::string& link = l->get_ref<const std::string&>();
      if (auto hash = link.find('#'); hash != std::string::npos) fallback = link.substr(0, hash);
    }
  }
  auto rec = room_record_from_value(*answer, fallback, name->value_or(""), tags);
  if (!rec) return std::unexpected(rec.error());

  // Set inside the lambda because its error is a bare string; it tells a conflict from other
  // failures afterwards.
  bool exists = false;
  auto stored = store_->change([&](State& s) -> std::expected<RoomRecord, std::string> {
    RoomRecord next = *rec;
    // Creating is for a room that is not there: the record of one that is
    // (its name, members, cursor, relay) stays as it is.
    if (!join_it && s.rooms.contains(next.room)) {
      exists = true;
      return std::unexpected("room already exists: " + next.room);
    }
    // Joining again keeps the old name, origin and channel post where they are not blank, and the
    // old cursor and creation time. The relay, peer and code come from the new invite.
    if (auto it = s.rooms.find(next.room); join_it && it != s.rooms.end()) {
      const RoomRecord& old = it->second;
      if (!qy::text::trim(old.name).empty()) next.name = old.name;
      std::vector<std::string> merged = old.tags;
      for (const auto& tag : rec->tags) {
        // The old tags come first, so at the limit it is the new ones that are left out.
        if (merged.size() >= kTagMaxCount) break;
        if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
      }
      next.tags = std::move(merged);
      if (!qy::text::trim(old.origin).empty()) next.origin = old.origin;
      if (!old.channel_post.empty()) next.channel_post = old.channel_post;
      next.cursor = old.cursor;
      next.created = old.created;
    }
    // Whoever holds the secret (creating with it or joining with the
    // invite) is a member; earlier members stay.
    if (auto it = s.rooms.find(next.room); it != s.rooms.end()) next.members = it->second.members;
    // An empty agent is not recorded, and joining twice does not list an agent twice.
    if (!agent.empty() && std::find(next.members.begin(), next.members.end(), agent) == next.members.end())
      next.members.emplace_back(agent);
    s.rooms[next.room] = next;
    return next;
  });
  if (!stored) return std::unexpected(Failure{exists ? FailureKind::conflict : FailureKind::invalid, stored.error()});
  auto member = [&](const char* key) { return answer->contains(key) ? (*answer)[key] : json(nullptr); };
  // Name, room and tags come from the stored record, so a second join shows the kept name and
  // merged tags. Unlike room_info(), this answer holds the invite code and link.
  return json{{"code", member("code")}, {"key_created", true}, {"link", member("link")},
              {"name", stored->name},   {"ok", true},          {"peer", member("peer")},
              {"relay", member("relay")}, {"room", stored->room}, {"tags", stored->tags}};
}

Expected Control::create_room(std::string_view body, std::string_view agent) { return add_room(body, false, agent); }
Expected Control::join_room(std::string_view body, std::string_view agent) { return add_room(body, true, agent); }

// Any failure of room_clone(), a malformed id included, reads as unknown_room. An empty agent is
// not a member of any room.
Control::Membership Control::membership(std::string_view room, std::string_view agent) const {
  auto rec = room_clone(room);
  if (!rec) return Membership::unknown_room;
  const auto& m = rec->members;
  return !agent.empty() && std::find(m.begin(), m.end(), agent) != m.end() ? Membership::member
                                                                            : Membership::not_member;
}

// Makes a link afresh from the stored invite code, for another relay if one is given. Nothing is
// written back to the state.
Expected Control::room_link_for_relay(std::string_view room, std::optional<std::string> relay) const {
  auto rec = room_clone(room);
  if (!rec) return std::unexpected(rec.error());
  std::string origin = qy::text::trim(rec->origin).empty() ? invite_origin() : rec->origin;
  json in{{"invite", rec->code}, {"origin", origin}};
  if (relay && !qy::text::trim(*relay).empty()) in["relay"] = std::string(qy::text::trim(*relay));
  auto answer = room_yeb::room_link(room_yeb::Config{}, qy::json::dump(in));
  if (!answer) return std::unexpected(answer.error());
  (*answer)["room"] = rec->room;
  (*answer)["name"] = rec->name;
  (*answer)["tags"] = rec->tags;
  // Leaves the bare invite code out of the answer.
  answer->erase("code");
  return std::move(*answer);
}

}  // namespace quillory::room_control
