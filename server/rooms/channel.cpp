// Channels: the public face of a room (its name, tags, the ciphertext CIDs
// of its files and the registry packages sharing its tags), as a JSON
// record, a page, and one shared channel post. Never the invite code, the
// invite link or the key.
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/core/settings.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::rooms {

using nlohmann::json;
using qy::text::join;
using qy::http::Response;
using qy::text::html_escape;

namespace {

constexpr std::string_view kInviteNote =
    "room members derive the decode key from the room invite; the invite link is not in this public answer";

// Returns a copy of the array under the key, or an empty array when v is not an object, the key is
// absent or its value has another type. The callers can therefore loop over the result and take
// its size without further checks.
json array_of(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end() && it->is_array()) return *it;
  return json::array();
}

// Puts a hash sign before each tag and a space between them: news and code become "#news #code",
// and an empty list gives an empty string. The result is not escaped, so channel_page() passes it
// through html_escape().
std::string hash_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back("#" + t);
  return join(out, " ");
}

// The room's name when its trimmed form is not empty, else the id's first 12.
std::string channel_title(const json& record, std::string_view room) {
  // Trimming serves the test alone: a name with spaces around it is returned as stored, while one
  // made of blanks counts as empty.
  std::string name = string_member(record, "name");
  if (!qy::text::trim(name).empty()) return name;
  // An id shorter than 12 characters is taken whole, as substr() stops at the end.
  return std::string(room.substr(0, 12));
}

constexpr std::string_view kStyle =
    "body{font-family:monospace;max-width:960px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}a{color:#0ff;"
    "text-decoration:none}input,textarea{background:#111;color:#0f0;border:1px solid #0f0;padding:6px;font-family:"
    "monospace;box-sizing:border-box;margin:4px 0 8px}button{background:#0f0;color:#000;border:none;padding:8px 14px;"
    "cursor:pointer;font-weight:bold}.nav{background:#111;padding:10px;margin-bottom:15px;border:1px solid #0f0}.nav a{"
    "margin-right:12px}.card{border:1px solid #1f4d1f;background:#0d120d;padding:10px;margin:10px 0}.meta{color:#888;"
    "font-size:12px;margin-top:4px}.tag{display:inline-block;background:#111a11;border:1px solid #1f4d1f;border-radius:"
    "3px;padding:1px 6px;margin:2px 4px 0 0;font-size:11px;color:#7ad17a}form{background:#111;border:1px solid #0f0;"
    "padding:12px;margin:12px 0}.status{color:#ff0;font-size:12px;margin-top:6px;white-space:pre-wrap}.muted{color:#888;"
    "font-size:12px}";

// Every status and opened text is written with textContent.
constexpr std::string_view kScript = R"JS(<script>
function tagsSplit(v) { return String(v || '').split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; }); }
function show(id, text) { var el = document.getElementById(id); if (el) el.textContent = text; }
async function call(method, path, body) {
  var opts = { method: method, headers: { 'Accept': 'application/json' } };
  if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
  var res = await fetch(bp + path, opts);
  var data = {};
  try { data = await res.json(); } catch (e) { data = {}; }
  if (!data || typeof data !== 'object') data = {};
  var ok = res.ok && data.ok === true;
  return { ok: ok, data: data, error: 'Error: ' + (data.error !== undefined ? data.error : res.status) };
}
var roomPath = '/api/rooms/' + encodeURIComponent(room);
document.getElementById('btnShareChannel').addEventListener('click', async function () {
  show('shareStatus', 'creating channel post…');
  var r = await call('POST', roomPath + '/channel');
  show('shareStatus', r.ok ? 'channel post: ' + r.data.post_id + '\n' + r.data.channel_url : r.error);
});
document.getElementById('btnInvite').addEventListener('click', async function () {
  show('shareStatus', 'preparing invite…');
  var r = await call('POST', roomPath + '/link');
  show('shareStatus', r.ok ? 'invite link (share with members only): ' + r.data.link : r.error);
});
document.getElementById('tagForm').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  var r = await call('POST', roomPath + '/tags', { tags: tagsSplit(document.getElementById('roomTags').value) });
  if (!r.ok) { show('tagRoomStatus', r.error); return; }
  show('tagRoomStatus', 'room tags: ' + (r.data.tags || []).join(', '));
  setTimeout(function () { location.reload(); }, 800);
});
document.getElementById('pkgForm').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  var body = { package: document.getElementById('pubPkg').value.trim(), tags: tagsSplit(document.getElementById('pubTags').value) };
  var ver = document.getElementById('pubVer').value.trim();
  if (ver) body.version = ver;
  show('pubStatus', 'fetching package from Pelmor and sealing…');
  var r = await call('POST', roomPath + '/packages', body);
  if (!r.ok) { show('pubStatus', r.error); return; }
  var d = r.data;
  show('pubStatus', 'sealed ' + d.package + ' ' + d.package_version + ' (' + d.bytes + ' bytes) as ' + d.id + ' · ciphertext ' + d.cipher_cid);
  setTimeout(function () { location.reload(); }, 1200);
});
document.getElementById('joinForm').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  var r = await call('POST', '/api/rooms/join', { invite: document.getElementById('joinInvite').value.trim() });
  show('joinStatus', r.ok ? 'joined room ' + r.data.room + ' — you can open its files now' : r.error);
});
document.querySelectorAll('[data-open]').forEach(function (btn) {
  btn.addEventListener('click', async function () {
    var id = btn.getAttribute('data-open');
    var out = 'open-' + id;
    show(out, 'fetching ciphertext, checking hash, decrypting with the room key…');
    var r = await call('GET', roomPath + '/pastes/' + encodeURIComponent(id));
    if (!r.ok) { show(out, r.error); return; }
    var d = r.data;
    show(out, d.encoding === 'utf-8' ? String(d.text) : 'binary file, ' + d.bytes + ' bytes — base64: ' + String(d.base64 || '').slice(0, 120) + '…');
  });
});
</script></body></html>)JS";

}  // namespace

// Builds the record that the page and the shared post both read. It starts from room_info(), whose
// failure ends the call, then asks the registry routes for packages matching the room's tags and
// lists the room's pastes as files. A failed package lookup also ends the call, but a failed paste
// listing leaves the file list empty.
std::expected<json, core::Failure> channel_data(const room_control::Control& control,
                                              const package_routes::PackageRoutes* routes, std::string_view room) {
  auto info = control.room_info(room);
  if (!info) return std::unexpected(info.error());
  json packages = json::array();
  // Without routes the packages stay an empty array, and the rest of the record is built as usual.
  if (routes) {
    auto p = routes->packages_for_tags(string_elements(*info, "tags"));
    if (!p) return std::unexpected(p.error());
    packages = std::move(*p);
  }
  json files = json::array();
  // The entries pass through whole as paste_json() makes them, so a field added there shows up in
  // the public record too.
  if (auto l = control.list_pastes(room)) files = array_of(*l, "pastes");
  // A missing key becomes null. Testing with contains() first matters because operator[] on a
  // non-const object would insert the key.
  auto copy = [&](const char* k) { return info->contains(k) ? (*info)[k] : json(nullptr); };
  // The members are picked one by one, not taken over from room_info(): relay, origin, cursor and
  // the paste count are in its answer and are left out here.
  return json{{"ok", true},
              {"room", copy("room")},
              {"name", copy("name")},
              {"tags", copy("tags")},
              {"peer", copy("peer")},
              {"created", copy("created")},
              {"channel_post", copy("channel_post")},
              {"channel_url", public_base() + "/channel/" + std::string(room)},
              {"packages", std::move(packages)},
              {"files", std::move(files)},
              {"invite_note", kInviteNote}};
}

// Turns the channel_data() record into one HTML string, from top to bottom. Text from the record
// is escaped where it is put into markup, and the buttons and forms do nothing by themselves:
// kScript finds them by id and calls the room API. An id changed here must change in the script
// too.
Response channel_page(const room_control::Control& control, const package_routes::PackageRoutes* routes,
                      std::string_view room) {
  auto rec = channel_data(control, routes, room);
  if (!rec)
    return Response::html(404, "<h1>Channel not found</h1><p>" + html_escape(rec.error().message) + "</p>");
  const std::string bp = core::base_path();
  const std::string room_s(room);
  const std::string title = channel_title(*rec, room);
  std::string files_html;
  for (const auto& f : array_of(*rec, "files")) {
    std::string id = string_member(f, "id");
    // The id stands in for a title that is missing or not a string. In the same way, a file
    // without a kind is shown as "text".
    std::string ftitle = f.is_object() && f.contains("title") && f["title"].is_string() ? string_member(f, "title") : id;
    std::string kind = f.is_object() && f.contains("kind") && f["kind"].is_string() ? string_member(f, "kind") : "text";
    // The file id appears twice for the script: in data-open, which it sends to the API, and in
    // the id of the pre element, where it writes the outcome. For a file f1 these are "f1" and
    // "open-f1", and the two must keep matching.
    files_html += "<article class=\"card\"><h3>" + html_escape(ftitle) + "</h3><div class=\"meta\">id <code>" +
                  html_escape(id) + "</code> · kind " + html_escape(kind) + " · tags " +
                  html_escape(hash_tags(string_elements(f, "tags"))) + " · ciphertext <code>" +
                  html_escape(string_member(f, "cipher_cid")) + "</code></div><button type=\"button\" data-open=\"" +
                  html_escape(id) + "\" data-room=\"" + html_escape(room_s) +
                  "\">🔓 Open (room key)</button><pre class=\"status\" id=\"open-" + html_escape(id) +
                  "\"></pre></article>";
  }
  if (files_html.empty()) files_html = "<p class=\"muted\">No files sealed in this room yet.</p>";
  std::string pkgs_html;
  for (const auto& p : array_of(*rec, "packages")) {
    auto wf = string_elements(p, "workflows");
    pkgs_html += "<article class=\"card\"><h3>" + html_escape(string_member(p, "name")) + " <span class=\"muted\">" +
                 html_escape(string_member(p, "version")) + "</span></h3><div class=\"meta\">tags " +
                 html_escape(hash_tags(string_elements(p, "tags"))) + " · matched " +
                 html_escape(hash_tags(string_elements(p, "matched_tags"))) + " · workflows " +
                 html_escape(wf.empty() ? std::string("none") : join(wf, ", ")) + "</div></article>";
  }
  if (pkgs_html.empty())
    pkgs_html =
        "<p class=\"muted\">No Pelmor packages tagged for this room yet. Add tags to the room below, then tag packages "
        "with the same tag.</p>";
  // The tags are escaped as the chips are built, since the joined chips go into the page as markup
  // and cannot be escaped later.
  std::vector<std::string> chips;
  for (const auto& t : string_elements(*rec, "tags")) chips.push_back("<span class=\"tag\">#" + html_escape(t) + "</span>");
  // The escaped base path is for href values; the raw one is kept for js_string() further down, as
  // escaping for HTML could alter it inside the script.
  const std::string ebp = html_escape(bp);
  const std::string post = string_member(*rec, "channel_post");
  std::string page;
  page += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
          "content=\"width=device-width, initial-scale=1\"><title>Channel · Jolv Pastebin</title><style>";
  page += kStyle;
  page += "</style></head><body>";
  page += "<nav class=\"nav\"><a href=\"" + ebp + "/\">🏠 Home</a><a href=\"" + ebp + "/browse\">📚 Browse</a><a href=\"" +
          ebp + "/rooms\">🚪 Rooms</a><a href=\"" + ebp + "/packages\">📦 Pelmor packages</a><a href=\"" + ebp +
          "/channel/" + html_escape(room_s) + "\">📢 Channel</a></nav>";
  page += "<h1>📢 " + html_escape(title) + "</h1>";
  page += "<p class=\"muted\">room <code>" + html_escape(room_s) + "</code> · " + join(chips, " ") + "</p>";
  page += "<p class=\"muted\">public channel page: <code>" + html_escape(string_member(*rec, "channel_url")) + "</code></p>";
  // The script attaches its listeners without checking that an element exists, so dropping
  // btnShareChannel, btnInvite or one of the three forms would throw there and leave the listeners
  // after it unattached.
  page += "<div class=\"card\"><b>Share this room as a channel</b><div class=\"meta\">A channel post lists the room, its "
          "tagged packages and file ciphertext CIDs. The invite link stays private.</div><button type=\"button\" "
          "id=\"btnShareChannel\">📢 Share as channel post</button> <button type=\"button\" id=\"btnInvite\">🔑 Show "
          "invite link</button><pre class=\"status\" id=\"shareStatus\"></pre></div>";
  if (!post.empty())
    page += "<p class=\"muted\">channel post: <a href=\"" + ebp + "/paste/" + html_escape(post) + "\">" +
            html_escape(post) + "</a></p>";
  page += "<h2>Files in the room</h2>" + files_html;
  page += "<form id=\"pkgForm\"><h2>Publish a Pelmor package into this room</h2><div class=\"meta\">The crate archive is "
          "sealed with the room key and stored as ciphertext. Members open it with the key derived from the room "
          "invite.</div><input type=\"text\" id=\"pubPkg\" placeholder=\"package name\" style=\"width:50%\"><input "
          "type=\"text\" id=\"pubVer\" placeholder=\"version (optional)\" style=\"width:25%\"><input type=\"text\" "
          "id=\"pubTags\" placeholder=\"tags (optional)\" style=\"width:50%\"><button type=\"submit\">Seal package into "
          "room</button><div class=\"status\" id=\"pubStatus\"></div></form>";
  page += "<h2>Tagged Pelmor packages</h2>" + pkgs_html;
  // On success the script shows the returned tags and reloads after 800 ms, so the package section
  // is built again with the new tags.
  page += "<form id=\"tagForm\"><h2>Connect packages to this room via tags</h2><input type=\"text\" id=\"roomTags\" "
          "placeholder=\"add room tags, comma separated\" style=\"width:50%\"><button type=\"submit\">Add room "
          "tags</button><div class=\"status\" id=\"tagRoomStatus\"></div></form>";
  // The script posts the pasted invite to the general join endpoint, not to a path of this room,
  // so the invite decides which room is joined.
  page += "<form id=\"joinForm\"><h2>Join this room</h2><div class=\"meta\">Paste the invite link shared by the room "
          "creator. Joining stores the room key; members derive the decode key for every file in the room.</div><textarea "
          "id=\"joinInvite\" rows=\"3\" style=\"width:100%\" placeholder=\"qvinvite link or code\"></textarea><button "
          "type=\"submit\">Join room</button><div class=\"status\" id=\"joinStatus\"></div></form>";
  // Must come before kScript, which reads bp and room as it runs to form its API paths.
  // js_string() makes them script literals.
  page += "<script>const bp = " + qy::text::js_string(bp) + "; const room = " + qy::text::js_string(room_s) + ";</script>";
  // Ends with the closing body and html tags, so nothing can be added to the page after it.
  page += kScript;
  return Response::html(200, page);
}

// Publishes the room's channel record as a plain-text post and remembers its id in the room. The
// stored id is what makes a repeat call return the same post. The order is: read the record, stop
// if it names a post, write the text, create the post, then store the id.
Response api_share_channel(room_control::Control& control, const package_routes::PackageRoutes* routes,
                           std::string_view room) {
  auto rec = channel_data(control, routes, room);
  if (!rec) return err_reply(rec.error());
  const std::string room_s(room);
  const std::string url = string_member(*rec, "channel_url");
  // The post id goes out under two names: channel_post as in the room record, and post_id, which
  // the page's script shows. existing is true when the post was there before this call.
  auto answer = [&](const std::string& post, bool existing) {
    return Response::json(200, qy::json::dump(json{{"ok", true},
                                                   {"room", room_s},
                                                   {"channel_post", post},
                                                   {"post_id", post},
                                                   {"channel_url", url},
                                                   {"existing", existing}}));
  };
  // A post already made is not written again, so files, packages or tags added afterwards do not
  // change its text.
  if (std::string post = string_member(*rec, "channel_post"); !post.empty()) return answer(post, true);
  const std::string title = channel_title(*rec, room);
  const auto tags = string_elements(*rec, "tags");
  const json files = array_of(*rec, "files");
  const json packages = array_of(*rec, "packages");
  // Plain text, not HTML, so nothing is escaped. The counts are printed for empty lists as well,
  // as in "Files in the room: 0".
  std::string text = "Channel: " + title + "\nRoom: " + room_s + "\nChannel page: " + url + "\nTags: " + join(tags, ", ") +
                     "\n\nFiles in the room: " + std::to_string(files.size()) + "\n";
  for (const auto& f : files)
    text += "- " + string_member(f, "title") + " (" + string_member(f, "id") + ") ciphertext " + string_member(f, "cipher_cid") + "\n";
  text += "\nTagged Pelmor packages: " + std::to_string(packages.size()) + "\n";
  for (const auto& p : packages) {
    auto wf = string_elements(p, "workflows");
    text += "- " + string_member(p, "name") + " " + string_member(p, "version") + " tags: " + join(string_elements(p, "tags"), ", ") +
            " -> workflows: " + (wf.empty() ? std::string("none") : join(wf, ", ")) + "\n";
  }
  text += "\nRoom members derive the decode key from the room invite. The invite link is not in this post.\n";
  // The last of the fixed keywords ties the post to its room by the first 12 characters of the id:
  // room abcdef0123456789 gives "room:abcdef012345".
  auto keywords = merge_tags({"room", "channel", "room:" + room_s.substr(0, 12)}, tags);
  auto id = post_metadata("Room channel: " + title, text, keywords);
  if (!id) return error_body(502, "could not create the channel post");
  // Has to follow the creation, which yields the id. When creation fails, the room record is still
  // unchanged and a later call can try again.
  auto set = control.set_channel_post(room, *id);
  if (!set) return err_reply(set.error());
  return answer(*id, false);
}

}  // namespace quillory::rooms
