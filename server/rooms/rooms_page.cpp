// GET /rooms: the rooms this server knows and their sealed posts, filtered
// by tag or text, with the create, join and share controls. The page only
// reads; its script calls the room JSON routes. An invite code in the
// fragment ("/rooms#qvinvite…") fills the join form and waits for the
// user: opening a link never joins a room by itself.
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::rooms {

using nlohmann::json;
using qy::http::Response;
using qy::text::html_escape;

namespace {

// Renders the string tags of a room or post as links that filter this page; an entry without a tag
// array gives an empty text. The caller must pass ebp already HTML-escaped, while the tags are
// escaped here. ["a", 3, "b"] gives two links, #a and #b.
std::string tag_links(const json& entry, const std::string& ebp) {
  std::string out;
  if (entry.is_object())
    if (auto it = entry.find("tags"); it != entry.end() && it->is_array())
      for (const auto& t : *it) {
        // get<std::string>() throws on another type, so without this one odd tag would cost the
        // whole page.
        if (!t.is_string()) continue;
        if (!out.empty()) out += ' ';
        std::string et = html_escape(t.get<std::string>());
        out += "<a class=\"tag\" href=\"" + ebp + "/rooms?tag=" + et + "\">#" + et + "</a>";
      }
  return out;
}

// Reduces a listing to the array under key. A failure, an answer that is not an object and a
// missing or mistyped member all become an empty array, so the page still renders instead of
// passing the error on.
json entries(const std::expected<json, core::Failure>& answer, const char* key) {
  if (answer && answer->is_object())
    if (auto it = answer->find(key); it != answer->end() && it->is_array()) return *it;
  return json::array();
}

// Trims a filter and turns a blank one into none. The filter form sends both fields even when
// empty ("?tag=&q="), which has to mean no filter; " rust " becomes "rust".
std::optional<std::string> filter_value(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(qy::text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Ends with the opening body tag; page() appends the content and kScript closes the document. The
// class names are shared with the markup built in page(), so a rename has to reach both.
constexpr std::string_view kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Rooms · Jolv Pastebin</title>
<style>
body { font-family:monospace; max-width:900px; margin:20px auto; padding:20px; background:#0a0a0a; color:#0f0; }
a { color:#0ff; text-decoration:none; }
input, textarea { background:#111; color:#0f0; border:1px solid #0f0; padding:6px; font-family:monospace; box-sizing:border-box; }
button { background:#0f0; color:#000; border:none; padding:8px 14px; cursor:pointer; font-weight:bold; }
.nav { background:#111; padding:10px; margin-bottom:15px; border:1px solid #0f0; }
.nav a { margin-right:12px; }
.card { border:1px solid #1f4d1f; background:#0d120d; padding:10px; margin:10px 0; }
.meta { color:#888; font-size:12px; margin-top:4px; }
.tag { display:inline-block; background:#111a11; border:1px solid #1f4d1f; border-radius:3px; padding:1px 6px; margin:2px 4px 0 0; font-size:11px; color:#7ad17a; }
form { background:#111; border:1px solid #0f0; padding:12px; margin:12px 0; }
input[type=text] { width:100%; margin:4px 0 8px; }
.status { color:#ff0; font-size:12px; margin-top:6px; white-space:pre-wrap; }
.room-actions { margin-top:8px; display:flex; gap:8px; align-items:center; flex-wrap:wrap; }
.share-room { padding:6px 10px; }
.share-status { color:#ff0; font-size:12px; }
</style>
</head>
<body>
)HTML";

// Statuses are written with textContent only.
constexpr std::string_view kScript = R"JS(
function tagsOf(id) { return String(document.getElementById(id).value || '').split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; }); }
function setStatus(el, text) { if (el) el.textContent = text; }
async function postJson(path, body) {
  var opts = { method: 'POST', headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' } };
  if (body !== undefined) opts.body = JSON.stringify(body);
  var res = await fetch(bp + path, opts);
  var data = {};
  try { data = await res.json(); } catch (e) { data = {}; }
  if (!data || typeof data !== 'object') data = {};
  return { res: res, data: data, ok: res.ok && data.ok === true };
}
function failText(r) { return 'Error: ' + (r.data.error !== undefined ? r.data.error : r.res.status); }
document.getElementById('createRoom').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  var st = document.getElementById('createStatus');
  setStatus(st, 'creating room, scanning tags, posting metadata…');
  var body = { name: document.getElementById('roomName').value.trim(), tags: tagsOf('roomTags') };
  var relay = document.getElementById('roomRelay').value.trim();
  if (relay) body.relay = relay;
  var r = await postJson('/api/rooms', body);
  if (!r.ok) { setStatus(st, failText(r)); return; }
  setStatus(st, 'room posted: ' + r.data.room + '\ninvite link (keep private): ' + r.data.link);
  setTimeout(function () { location.reload(); }, 1500);
});
document.getElementById('joinRoom').addEventListener('submit', async function (ev) {
  ev.preventDefault();
  var st = document.getElementById('joinStatus');
  setStatus(st, 'joining room…');
  var r = await postJson('/api/rooms/join', { invite: document.getElementById('joinInvite').value.trim(), tags: tagsOf('joinTags') });
  if (!r.ok) { setStatus(st, failText(r)); return; }
  setStatus(st, 'joined room ' + r.data.room + ' — opening channel…');
  setTimeout(function () { location.href = bp + '/channel/' + encodeURIComponent(r.data.room); }, 600);
});
async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try { await navigator.clipboard.writeText(text); return true; } catch (e) {}
  }
  var ta = document.createElement('textarea');
  ta.value = text; ta.readOnly = true; ta.style.position = 'fixed'; ta.style.left = '-9999px';
  document.body.appendChild(ta); ta.select();
  var ok = false;
  try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
  document.body.removeChild(ta);
  return ok;
}
document.querySelectorAll('[data-share-room]').forEach(function (btn) {
  btn.addEventListener('click', async function () {
    var room = btn.getAttribute('data-room') || '';
    var name = btn.getAttribute('data-name') || room.slice(0, 12);
    var st = btn.parentElement ? btn.parentElement.querySelector('.share-status') : null;
    setStatus(st, 'preparing invite…');
    try {
      var r = await postJson('/api/rooms/' + encodeURIComponent(room) + '/link');
      if (!r.ok || !r.data.link) throw new Error(r.data.error !== undefined ? r.data.error : 'HTTP ' + r.res.status);
      var link = r.data.link;
      if (navigator.share) {
        try { await navigator.share({ title: 'Join room: ' + name, text: 'Join my encrypted room:', url: link }); setStatus(st, 'shared'); return; }
        catch (e) { if (e && e.name === 'AbortError') { setStatus(st, ''); return; } }
      }
      if (await copyText(link)) { setStatus(st, 'invite link copied — send it to your friend'); }
      else { setStatus(st, 'copy failed'); window.prompt('Copy this room invite link', link); }
    } catch (e) {
      setStatus(st, 'share failed: ' + (e && e.message ? e.message : e));
    }
  });
});
(function () {
  var frag = '';
  try { frag = decodeURIComponent(location.hash.replace(/^#/, '')); } catch (e) { frag = location.hash.replace(/^#/, ''); }
  var at = frag.toLowerCase().indexOf('7176696e76697465');
  if (at < 0) return;
  var m = /^[0-9a-fA-F:]+/.exec(frag.slice(at));
  if (!m) return;
  document.getElementById('joinInvite').value = m[0];
  document.getElementById('joinButton').focus();
  setStatus(document.getElementById('joinStatus'), 'press Join room to join');
})();
</script>
</body>
</html>
)JS";

}  // namespace

// Reads both listings with the same filters, turns them into cards, and joins these with the forms
// and the script in one string. Record and query values are escaped as they are inserted, while
// finished pieces such as rooms_part must not be escaped again. Of the filter, tag and q have an
// effect here.
Response page(const room_control::Control& control, const FilterQuery& filter) {
  const std::string bp = core::base_path();
  // HTML attributes take ebp and the script takes the raw bp, because entities are not decoded
  // inside a script and would end up in the request paths.
  const std::string ebp = html_escape(bp);
  const auto tag = filter_value(filter.tag);
  const auto q = filter_value(filter.q);
  auto rooms = control.list_rooms(tag, q);
  auto posts = control.list_posts(tag, q);

  std::string rooms_part;
  for (const auto& r : entries(rooms, "rooms")) {
    const std::string room = string_member(r, "room");
    // A room without a name is shown by the first 12 characters of its id; substr from 0 also
    // accepts a shorter or empty id.
    std::string label = string_member(r, "name");
    if (label.empty()) label = room.substr(0, 12);
    // Stays 0 unless the JSON number is stored as unsigned, so a negative, fractional or text
    // count is shown as 0.
    std::uint64_t pastes = 0;
    if (r.is_object())
      if (auto it = r.find("pastes"); it != r.end() && it->is_number_unsigned()) pastes = it->get<std::uint64_t>();
    const std::string eroom = html_escape(room), elabel = html_escape(label);
    // The script binds a click to each data-share-room element, reads the full id from data-room
    // and finds .share-status through the button's parent, so button and span must stay siblings.
    // The visible id is cut before it is escaped, as a later cut could split an entity. The invite
    // link is fetched on the click and is not in this markup.
    rooms_part += "<article class=\"card\" data-room=\"" + eroom + "\">\n<h3>" + elabel +
                  "</h3>\n<div class=\"meta\">room <code>" + html_escape(room.substr(0, 16)) + "</code> · " +
                  std::to_string(pastes) + " post(s) · " + tag_links(r, ebp) +
                  "</div>\n<div class=\"room-actions\"><a class=\"channel-link\" href=\"" + ebp + "/channel/" + eroom +
                  "\">📢 channel</a> <button type=\"button\" class=\"share-room\" data-share-room data-room=\"" + eroom +
                  "\" data-name=\"" + elabel +
                  "\">🤝 Share room with friend</button><span class=\"share-status\" aria-live=\"polite\"></span></div>\n"
                  "</article>";
  }
  // Also shown when the listing failed or nothing matched the filter, since entries() makes these
  // cases look alike.
  if (rooms_part.empty()) rooms_part = "<p class=\"meta\">No tagged rooms yet.</p>";
  std::string posts_part;
  for (const auto& p : entries(posts, "posts")) {
    const std::string room = string_member(p, "room");
    // contains() has to come first: p is const, and operator[] on a const object requires the key
    // to exist. A string title is used even when empty; the id stands in when the title is missing
    // or of another type.
    std::string label = p.is_object() && p.contains("title") && p["title"].is_string() ? string_member(p, "title")
                                                                                       : string_member(p, "id");
    const std::string source = string_member(p, "source_paste");
    std::string shared;
    if (!source.empty())
      shared = " · shared from <a href=\"" + ebp + "/paste/" + html_escape(source) + "\">paste</a>";
    // The room link leads back to this page with the full id as the text filter, although 16
    // characters of it are shown.
    posts_part += "<article class=\"card\">\n<h3>" + html_escape(label) + "</h3>\n<div class=\"meta\">room <a href=\"" +
                  ebp + "/rooms?q=" + html_escape(room) + "\">" + html_escape(room.substr(0, 16)) +
                  "</a> · IPFS <code>" + html_escape(string_member(p, "cipher_cid")) + "</code>" + shared + " · " +
                  tag_links(p, ebp) + "</div>\n</article>";
  }
  if (posts_part.empty()) posts_part = "<p class=\"meta\">No tagged room posts yet.</p>";

  std::string out(kHead);
  out += "<nav class=\"nav\"><a href=\"" + ebp + "/\">🏠 Home</a><a href=\"" + ebp + "/browse\">📚 Browse</a><a href=\"" +
         ebp + "/rooms\">🚪 Rooms</a><a href=\"" + ebp + "/packages\">📦 Pelmor packages</a><a href=\"" + ebp +
         "/ipfs\">🧩 IPFS Index</a></nav>\n";
  out += "<h1>🚪 Tagged Rooms</h1>\n<p class=\"meta\">A room is posted with tags; join it with the invite link shared by "
         "its creator. Publishing a post seals it, pins the ciphertext on IPFS, and runs the PII + secret scan first.</p>\n";
  // The script handles the submit, reads the inputs by id and posts JSON, so the ids must match
  // those in kScript. Tags are split at commas and blanks dropped: "a, b,," sends a and b. The
  // maxlength binds typing in the browser, not a direct request.
  out += "<form id=\"createRoom\"><h2>Post a room</h2><input type=\"text\" id=\"roomName\" placeholder=\"room name\" "
         "maxlength=\"120\"><input type=\"text\" id=\"roomTags\" placeholder=\"tags (comma separated)\"><input "
         "type=\"text\" id=\"roomRelay\" placeholder=\"relay (optional)\"><button type=\"submit\">Post room with "
         "tags</button><div class=\"status\" id=\"createStatus\"></div></form>\n";
  // From a link fragment the script fills joinInvite with the run of hex digits and colons that
  // starts at the marker, so ":61&utm=1" ends at 61, and then focuses joinButton. A successful
  // join moves on to the room's channel page.
  out += "<form id=\"joinRoom\"><h2>Join a room</h2><textarea id=\"joinInvite\" rows=\"3\" style=\"width:100%\" "
         "placeholder=\"paste the qvinvite link or code\"></textarea><input type=\"text\" id=\"joinTags\" "
         "placeholder=\"tags for this room (optional)\"><button type=\"submit\" id=\"joinButton\">Join room</button><div "
         "class=\"status\" id=\"joinStatus\"></div></form>\n";
  // Needs no script: the field names are the query keys. The inputs show the trimmed filters in
  // force, so changing one keeps the other.
  out += "<form method=\"GET\" action=\"" + ebp + "/rooms\"><label>Tag <input type=\"text\" name=\"tag\" value=\"" +
         html_escape(tag.value_or("")) + "\" placeholder=\"any\"></label> <label>Search <input type=\"text\" name=\"q\" "
         "value=\"" + html_escape(q.value_or("")) +
         "\" placeholder=\"room or post title\"></label> <button type=\"submit\">Filter</button></form>\n";
  out += "<h2>Rooms</h2>\n" + rooms_part + "\n<h2>Tagged room posts</h2>\n" + posts_part + "\n";
  // Opens the script element that kScript closes. bp must be declared ahead of kScript, which
  // prefixes its request paths and the channel address with it.
  out += "<script>\nconst bp = " + qy::text::js_string(bp) + ";";
  // Comes after the forms and cards because the script looks them up as soon as it runs; earlier,
  // getElementById would return null and the first addEventListener call would stop it.
  out += kScript;
  // The status is 200 even when a listing failed.
  return Response::html(200, out);
}

}  // namespace quillory::rooms
