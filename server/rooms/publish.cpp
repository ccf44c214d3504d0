// Publishing spool pastes and given texts into rooms, and the public
// announcement pastes of rooms and room posts (metadata only: never a
// plaintext or an invite code).
#include <sys/stat.h>

#include <algorithm>

#include "lib/cli/cli.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::rooms {

using nlohmann::json;
using qy::text::join;

// A value that is no object, a missing key and a member of another type all give the empty string,
// so a caller cannot tell an absent member from an empty one.
std::string string_member(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Elements that are not strings are skipped rather than refused; order and duplicates are kept.
std::vector<std::string> string_elements(const json& v, const char* key) {
  std::vector<std::string> out;
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

namespace {

// An index record the room code may read a paste through.
bool usable(const std::string& spool, const model::PasteIndex& rec) {
  // find_paste opens the path named by the index row, so a row whose path leaves the spool must be
  // dropped before the file is touched.
  return model::valid_paste_id(rec.id) && model::path_inside_spool(spool, rec.uucp_path).has_value();
}

// Searches from the end, so the newest of several rows for one paste wins. An empty cid switches
// off matching by CID; otherwise it would match every row that has none. The result points into
// index and is valid only while that vector lives unchanged.
const model::PasteIndex* last_match(const std::vector<model::PasteIndex>& index, std::string_view id,
                                    std::string_view cid) {
  for (auto it = index.rbegin(); it != index.rend(); ++it)
    if (it->id == id || (!cid.empty() && it->cid == cid)) return &*it;
  return nullptr;
}

}  // namespace

std::string spool_dir() { return handlers::spool_dir(); }

// Base tags keep their place and the cap cuts from the end, so whatever the caller must not lose
// belongs in base. The comparison is exact: "News" and "news" both stay, which is why api_publish
// lower-cases paste keywords first.
std::vector<std::string> merge_tags(std::vector<std::string> base, const std::vector<std::string>& extra) {
  for (const auto& t : extra)
    if (std::find(base.begin(), base.end(), t) == base.end()) base.push_back(t);
  if (base.size() > room_control::kTagMaxCount) base.resize(room_control::kTagMaxCount);
  return base;
}

// The bound is spelled out in the body (67108864 is 64 MiB), so the text has to change together
// with kRoomTextLimit.
qy::http::Response paste_too_large_for_room() {
  return qy::http::Response::json(
      413, R"({"error":"paste larger than 67108864 bytes: a room post holds at most that much","ok":false})");
}

// Takes a paste id or a CID. An error is a finished response to send as it is; an empty optional
// means there is no such paste or it cannot be read, and api_publish makes that a 404.
std::expected<std::optional<FoundPaste>, qy::http::Response> find_paste(std::string_view id, const Reserve& reserve) {
  const std::string spool = spool_dir();
  auto index = handlers::read_index_entries(spool);
  const model::PasteIndex* rec = last_match(index, id, id);
  // No row carries the text as id or CID, so the spool's CID mapping is asked for a paste id, and
  // the newest row of that id is used.
  if (!rec) {
    auto pid = ipfs::paste_id_for_cid(spool, id);
    if (!pid) return std::nullopt;
    for (auto it = index.rbegin(); it != index.rend(); ++it)
      if (it->id == *pid) {
        rec = &*it;
        break;
      }
  }
  if (!rec || !usable(spool, *rec)) return std::nullopt;
  // Sized before it is read: past the room's bound it is refused, and the
  // work on it waits for its share of the budget.
  struct stat st {};
  // A directory, a pipe or any other non-regular file counts as not found.
  if (::stat(rec->uucp_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly kRoomTextLimit bytes still passes.
  if (size > kRoomTextLimit) return std::unexpected(paste_too_large_for_room());
  if (reserve)
    if (auto refused = reserve(size)) return std::unexpected(std::move(*refused));
  auto content = handlers::read_paste_content_at(rec->uucp_path, kRoomTextLimit);
  // The file may have grown since it was sized, so the read carries the same limit and can still
  // end in a 413.
  if (content.status == handlers::ContentRead::too_large) return std::unexpected(paste_too_large_for_room());
  if (content.status != handlers::ContentRead::found) return std::nullopt;
  // A CID can match an older row than the paste's last one. Content and keywords then come from
  // that row, title and description from the last. With rows x/A and x/B, asking for A gives A's
  // content under B's title.
  const model::PasteIndex* latest = last_match(index, rec->id, {});  // rec itself at the earliest
  return FoundPaste{rec->id, std::move(content.text), rec->keywords, latest->title, latest->description};
}

// Creates the paste in-process and takes its id from the response body. A refusal shows only as a
// body without a string "id", which gives nullopt; the status is not looked at.
std::optional<std::string> post_metadata(const std::string& title, const std::string& content,
                                         const std::vector<std::string>& keywords) {
  model::Paste paste;
  paste.content = content;
  paste.title = title;
  paste.keywords = keywords;
  auto r = handlers::create_paste_as(paste, spool_dir(), std::string("room"), handlers::CreateOptions{.qid_hand_off = false});
  auto v = qy::json::parse(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("id");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns the room id, not the id of the announcement paste, so a result does not prove that the
// announcement was stored.
std::optional<std::string> post_room_metadata(const json& description) {
  if (!description.is_object() || !description.contains("room") || !description["room"].is_string()) return std::nullopt;
  const std::string room = description["room"];
  const std::string room12 = room.substr(0, 12);
  std::string label = string_member(description, "name");
  if (qy::text::trim(label).empty()) label = room12;
  auto tags = string_elements(description, "tags");
  // The two room keywords go in as base, so a long tag list cannot push them past the cap.
  auto keywords = merge_tags({"room", "room:" + room12}, tags);
  // A description from create_room also holds the invite link and code. The text is put together
  // from named members so that neither gets into a public paste; do not dump the whole object
  // here.
  post_metadata("Room: " + label,
                "Room: " + label + "\nRoom id: " + room + "\nTags: " + join(tags, ", ") +
                    "\n\nJoin with the invite link shared by the room creator.\n",
                keywords);
  return room;
}

// Trailing slashes are cut from both parts: a BASE_PATH of "/app/" becomes "/app", and "/" becomes
// nothing. A BASE_URL that is unset, blank or only slashes falls back to the built-in one. The
// parts are joined as they stand, so BASE_PATH brings its own leading slash.
std::string public_base() {
  std::string base;
  if (auto b = qy::cli::process_env("BASE_URL")) {
    std::string_view t = qy::text::trim(*b);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    base = std::string(t);
  }
  if (base.empty()) base = core::default_base_url();
  std::string path;
  if (auto p = qy::cli::process_env("BASE_PATH")) {
    std::string_view t = qy::text::trim(*p);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    path = std::string(t);
  }
  return base + path;
}

// The source is resolved and checked before a room is created, so a bad paste id or an empty text
// leaves no new room behind. Sealing comes next, and the public announcement last, because it
// quotes the id and cipher CID of the sealed post.
qy::http::Response api_publish(room_control::Control& control, std::string_view room_segment, const json& body,
                               std::string_view agent, const Reserve& reserve) {
  std::optional<std::string> paste_id, text, title;
  if (body.is_object()) {
    // When both are given, paste_id wins and its content replaces text below. A blank paste_id
    // counts as absent.
    if (auto it = body.find("paste_id"); it != body.end() && it->is_string()) {
      std::string t(qy::text::trim(it->get_ref<const std::string&>()));
      if (!t.empty()) paste_id = std::move(t);
    }
    if (auto it = body.find("text"); it != body.end() && it->is_string()) text = it->get<std::string>();
    if (auto it = body.find("title"); it != body.end() && it->is_string()) title = it->get<std::string>();
  }
  std::vector<std::string> tags = clean_tags_value(body.is_object() && body.contains("tags") ? body["tags"] : json());
  std::string source_paste;
  if (paste_id) {
    auto lookup = find_paste(*paste_id, reserve);
    if (!lookup) return std::move(lookup.error());
    auto& found = *lookup;
    if (!found) return error_body(404, "paste content unavailable for id: " + *paste_id);
    text = std::move(found->content);
    // A blank title in the request counts as none. The newest matching index row supplies one, and
    // if that is blank too, title stays unset and goes into the request as null.
    if (!title || qy::text::trim(*title).empty()) {
      title.reset();
      const std::string spool = spool_dir();
      auto index = handlers::read_index_entries(spool);
      if (const auto* rec = last_match(index, found->id, *paste_id); rec && !qy::text::trim(rec->title).empty())
        title = rec->title;
    }
    // Keywords are lower-cased by Unicode rules like every other tag text.
    std::vector<std::string> kw;
    for (const auto& k : found->keywords) kw.push_back(qy::text::to_lower(k));
    // The request's own tags come first and so outlive the cap ahead of the paste's keywords.
    tags = merge_tags(std::move(tags), kw);
    source_paste = found->id;
  }
  // A paste that was found but is empty ends here as well.
  if (!text || text->empty()) return error_body(400, "publish needs paste_id or text");

  std::string target(qy::text::trim(room_segment));
  std::optional<json> created;
  if (target.empty() || target == "__new__") {
    std::string name = title ? *title : "room post";
    auto made = control.create_room(qy::json::dump(json{{"name", name}, {"tags", tags}}), agent);
    if (!made) return error_body(400, made.error().message);
    post_room_metadata(*made);
    target = string_member(*made, "room");
    created = std::move(*made);
  }
  std::string request = qy::json::dump(json{{"text", std::move(*text)},
                                            {"title", title ? json(*title) : json(nullptr)},
                                            {"tags", tags},
                                            {"source_paste", source_paste}});
  text.reset();  // the request holds it now
  auto sealed = control.dispose(target, request);
  if (!sealed) return err_reply(sealed.error());
  json answer = std::move(*sealed);
  // The creator needs the invite to let others in, so link and code are returned here, but only
  // when this call made the room.
  if (created) {
    auto m = [&](const char* k) { return created->contains(k) ? (*created)[k] : json(nullptr); };
    answer["room_created"] = json{{"room", m("room")}, {"name", m("name")}, {"tags", m("tags")}, {"link", m("link")},
                                  {"code", m("code")}};
  }
  std::string label = answer.contains("title") && answer["title"].is_string() ? answer["title"].get<std::string>() : "room post";
  auto post_keywords = merge_tags({"room-post", "room:" + target.substr(0, 12)}, string_elements(answer, "tags"));
  // The post is already sealed at this point, so the result is dropped: a failed announcement must
  // not turn a stored post into an error.
  post_metadata("Room post: " + label,
                "Room: " + target + "\nRoom post: " + string_member(answer, "id") + "\nTitle: " + label +
                    "\nTags: " + join(post_keywords, ", ") + "\nCiphertext CID: " + string_member(answer, "cipher_cid") +
                    "\nSource paste: " + source_paste + "\n",
                post_keywords);
  return qy::http::Response::json(200, qy::json::dump(answer));
}

}  // namespace quillory::rooms
