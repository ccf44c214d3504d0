/*
 * Answers HTTP requests addressed to a mount and draws the launch card for a pasted mount
 * document. A request first passes answer_without_call, which settles what the head alone can
 * decide; refuse_before_body exposes that step, and render_mount repeats it before it calls the
 * tile. A plain HTML answer with nested tile tags is then expanded, and tile_http_response turns
 * the result into a response, dropping headers a tile may not set. The card is built separately as
 * one string: values are escaped first, then joined, and its buttons find their elements through
 * ids that end in the queue item's id.
 */
#include "server/tiles/mount_pages.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/log/log.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/intake/tile_access.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/nest.hpp"
#include "server/tiles/providers.hpp"
#include "server/tiles/tile_answer.hpp"

namespace quillory::tile_mount {
namespace {

// Constructed on first use; the language makes the initialisation of a local static thread-safe.
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::tile_mount"};
  return log;
}

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Adds the closing line feed itself, so callers pass the message without one.
qy::http::Response plain(int status, std::string message) {
  return qy::http::Response::text(status, std::move(message) + "\n");
}

// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). Bytes from
// 0x80 up keep their high bit and fail both range tests, so non-ASCII names are refused.
bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is refused here because the loop alone would accept it.
bool header_name_ok(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!token_char(c)) return false;
  return true;
}

// Refusing control characters keeps CR and LF out, so a tile's value cannot begin a further header
// line. Tab, bytes from 0x80 up and the empty value pass.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Set by this server, never taken from a tile: the framing, the connection
// and the one content type.
bool reserved_header(std::string_view lowered) {
  // The entries are lower case and compared exactly, so the caller must lower the name first, as
  // tile_http_response does.
  static constexpr std::string_view names[] = {
      "content-type", "content-length", "connection", "keep-alive", "proxy-connection",
      "transfer-encoding", "te", "trailer", "upgrade", "proxy-authenticate", "proxy-authorization"};
  for (auto n : names)
    if (lowered == n) return true;
  return false;
}

// "//a" becomes "a", and a string of slashes only becomes empty.
std::string strip_leading_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

// Takes the answer by value so that a large body can be moved out of it. The nesting counts come
// from render_mount's composition; with the default zeros neither nesting header is sent.
qy::http::Response tile_http_response(std::string_view mount, TileResponse answer,
                                      std::size_t nested, std::size_t nested_errors) {
  std::string body;
  // body_base64 wins whenever it is present, and body is then ignored. Text that does not decode
  // ends in a 502 naming the mount, so no partly decoded body goes out.
  if (answer.body_base64) {
    auto decoded = qy::mf::base_decode(qy::mf::Base::base64pad, *answer.body_base64);
    if (!decoded)
      return plain(502, fmt::format("mount '{}': body_base64 is not base64: {}", mount, decoded.error()));
    body.assign(decoded->begin(), decoded->end());
  } else {
    body = std::move(answer.body);
  }
  // An informational status cannot carry an answer: 1xx counts as invalid.
  int status = answer.status >= 200 && answer.status <= 999 ? answer.status : 502;
  // A status of 101 or 1000 has become 502 by now, while 404 passes unchanged. Only the number is
  // replaced; the tile's headers and body are still sent.
  qy::http::Response res(status);
  // A type holding a control character costs the tile only its type, not the answer, which then
  // goes out as opaque bytes.
  std::string type = header_value_ok(answer.content_type) ? answer.content_type
                                                          : std::string("application/octet-stream");
  res.headers.set("content-type", type);
  for (const auto& [name, value] : answer.headers) {
    // A refused header is skipped by itself; the remaining ones are still copied.
    if (!header_name_ok(name) || !header_value_ok(value) || reserved_header(qy::text::ascii_lower(name))) continue;
    res.headers.add(name, value);
  }
  if (nested > 0) res.headers.add("x-tile-nested", std::to_string(nested));
  if (nested_errors > 0) res.headers.add("x-tile-nested-errors", std::to_string(nested_errors));
  // HTTP allows no body on 204 and 304, so whatever the tile sent with them is dropped.
  if (status != 204 && status != 304) res.body = std::move(body);
  return res;
}

namespace {

// The answers that need no call: no such mount, a tail that escapes it, a
// builtin mount, one that did not load, a caller without the session the
// mount needs. session: whether the caller has one.
std::optional<qy::http::Response> answer_without_call(std::string_view name, std::string_view tail,
                                                      const qy::http::Request& request, const MountTable* table,
                                                      bool& session) {
  // A null table is treated like a table without this name, so both end in the same 404.
  const Mount* mount = table ? table->find(name) : nullptr;
  if (!mount) return not_found(fmt::format("no mount named '{}'", name));
  // Checked before the kinds are told apart, so the later steps see only tails without ".."
  // segments, backslashes or a leading slash.
  if (!valid_tail(tail)) return not_found("path escapes the mount");
  const MountDoc& doc = mount->doc;
  if (const auto* b = std::get_if<BuiltinProvider>(&doc.provider.v)) {
    // With BASE_PATH "/q" and route "/docs" the target is "/q/docs".
    std::string where = base_path() + b->route;
    // Only the bare mount redirects. A tail is not carried over to the route; the 404 tells the
    // caller where the routes live.
    if (!tail.empty())
      return not_found(fmt::format("'{}' is a builtin mount; its routes live under {}", name, where));
    qy::http::Response res = plain(302, "builtin mount");
    res.header("location", where);
    return res;
  }
  if (mount->error) return plain(502, fmt::format("mount '{}' did not load: {}", name, *mount->error));

  auto kind = doc.provider.kind();
  bool reading = request.method == "GET" || request.method == "HEAD";
  // A GET to an exec mount without auth needs no session, a POST to it does, and a GET does once
  // the document's auth is "session". For http and static mounts this is false whatever the method
  // or auth.
  bool needs_session =
      (kind == "cdylib" || kind == "exec") && (!reading || doc.auth == std::optional<std::string>("session"));
  // Asked even when this mount needs no session, because render_mount passes the result on to the
  // expansion of nested tiles.
  auto allowed = tile_host::session_allowed(request);
  session = allowed.has_value();
  if (!session && needs_session) {
    // A refusal whose status is not a three-digit number is sent as 401.
    int status = allowed.error().status;
    if (status < 100 || status > 999) status = 401;
    qy::http::Response res = plain(status, allowed.error().message);
    res.header("x-tile-auth", "required");
    return res;
  }
  // Nothing returned means the call may go ahead; the mount then exists, is not a builtin and has
  // no load error.
  return std::nullopt;
}

}  // namespace

// Shares answer_without_call with render_mount, so given the same table and request head both
// apply the same rules. The session flag is needed only for composition and is dropped here.
std::optional<qy::http::Response> refuse_before_body(std::string_view name, std::string_view tail,
                                                     const qy::http::Request& request,
                                                     const std::shared_ptr<const MountTable>& table) {
  bool session = false;
  return answer_without_call(name, tail, request, table.get(), session);
}

// The table arrives as a shared pointer by value, which keeps the Mount and its document, used
// below by pointer and reference, alive until the response is built.
qy::http::Response render_mount(std::string_view name, std::string_view tail,
                                std::optional<std::string> body, const qy::http::Request& request,
                                std::shared_ptr<const MountTable> table,
                                const std::map<std::string, std::string>& query) {
  bool session = false;
  // Has to come first: once it returns nothing, the table is not null and holds the name, so the
  // lookup after it can be dereferenced without a check.
  if (auto answer = answer_without_call(name, tail, request, table.get(), session)) return std::move(*answer);
  const Mount* mount = table->find(name);
  const MountDoc& doc = mount->doc;

  std::string path = strip_leading_slashes(tail);
  auto req = TileRequest::make(std::string(name), request.method, path, query, std::move(body));
  // Without forward_auth in the document, forward_headers stays empty.
  if (doc.forward_auth) req.forward_headers = caller_credentials(request);
  auto answer = call(*table, *mount, std::move(req));
  if (!answer) return plain(502, fmt::format("mount '{}': {}", name, answer.error()));

  Expanded composed;
  // Only a successful HTML page sent as plain text is composed. The search for the tag spares
  // ordinary pages the expansion; for them composed keeps its initial state.
  if (answer->status == 200 && answer->content_type.starts_with("text/html") && !answer->body_base64 &&
      answer->body.find("<jolv-tile") != std::string::npos) {
    // The body is moved into expand, so answer->body must not be read until the next statement
    // puts the composed page back. The lambda routes nested calls through the same call function
    // as the outer one.
    composed = expand(std::move(answer->body), {nest_key(name, path, {})}, table, kNestDepth, session,
                      [](const MountTable& t, const Mount& m, TileRequest r) { return call(t, m, std::move(r)); });
    answer->body = std::move(composed.html);
    // Errors in nested tiles do not fail the page: the texts go to the log, and the client sees
    // only their number in x-tile-nested-errors.
    for (const auto& line : composed.errors) logger().warn("tile {}: {}", name, line);
  }
  return tile_http_response(name, std::move(*answer), composed.count, composed.errors.size());
}

// ---- the launch card --------------------------------------------------------

namespace {

// Returns only fixed strings, which is why the card can put the result into a style attribute
// unescaped. "not_applicable" and unknown words share the grey.
std::string status_colour(std::string_view status) {
  if (status == "deployed") return "#0f0";
  if (status == "declared") return "#ffcc00";
  if (status == "missing") return "#f55";
  return "#888";
}

// A script string placed in an HTML attribute: script quoting, then HTML.
std::string attr_js(std::string_view s) { return html_escape(nlohmann::json(std::string(s)).dump()); }

// The typeof guard defines the functions once even if several cards on a page bring the script.
// tileLaunch with an empty decision GETs the item's state; with "approve" or "reject" it POSTs to
// the decide route. Both replies are read the same way: state fills the status span, and last_run,
// when present, fills and opens the log. Server text is written through textContent, so it is not
// parsed as markup. Copying tries the clipboard API first and falls back to a hidden textarea.
constexpr std::string_view kCardScript = R"JS(<script>
if (typeof window.tileLaunch === 'undefined') {
  window.tileLaunch = async function (id, base, decision) {
    var state = document.getElementById('tile-launch-state-' + id);
    var log = document.getElementById('tile-launch-log-' + id);
    state.textContent = decision ? 'recording ' + decision + '…' : 'reading…';
    try {
      var url = base + '/api/priority/' + encodeURIComponent(id) + (decision ? '/decide' : '');
      var opts = decision
        ? {method: 'POST', headers: {'Content-Type': 'application/json'},
           body: JSON.stringify({decision: decision, reviewer: 'paste', note: ''})}
        : {method: 'GET'};
      var res = await fetch(url, opts);
      var text = await res.text();
      if (!res.ok) throw new Error('HTTP ' + res.status + ' — ' + text.trim().slice(0, 300));
      var data = JSON.parse(text);
      if (data.error) throw new Error(data.error);
      var s = data.state || 'pending';
      state.textContent = s;
      state.style.color = (s === 'failed' || s === 'rejected') ? '#f55' : (s === 'passed' ? '#0f0' : '#ffcc00');
      if (data.last_run) {
        var r = data.last_run;
        log.style.display = 'block';
        log.textContent = r.recipe + ' · ' + r.command + ' · exit ' + r.exit_code + '\n\n' + (r.log || '(no output)');
      }
    } catch (e) {
      state.textContent = '❌ ' + e.message;
      state.style.color = '#f55';
    }
  };
  window.tileLog = function (id) {
    var log = document.getElementById('tile-launch-log-' + id);
    log.style.display = log.style.display === 'none' ? 'block' : 'none';
  };
  window.tileLogCopy = async function (id) {
    var log = document.getElementById('tile-launch-log-' + id);
    var btn = document.getElementById('tile-copy-' + id);
    log.style.display = 'block';
    var text = log.textContent;
    var label = btn.textContent;
    var show = function (t) { btn.textContent = t; setTimeout(function () { btn.textContent = label; }, 1500); };
    if (!text) { show('no log yet'); return; }
    try { await navigator.clipboard.writeText(text); show('✓ Copied'); return; } catch (e) {}
    try {
      var ta = document.createElement('textarea');
      ta.value = text; ta.style.position = 'fixed'; ta.style.opacity = '0';
      document.body.appendChild(ta); ta.select();
      var ok = document.execCommand('copy');
      document.body.removeChild(ta);
      show(ok ? '✓ Copied' : '✗ copy failed');
    } catch (e) { show('✗ copy failed'); }
  };
}
</script>)JS";

}  // namespace

// Reads the document out of the text and leaves the drawing to the other overload, which returns
// "" when none was found.
std::string render_paste_tile(std::string_view text, std::string_view base_path,
                              const std::optional<LaunchItem>& item, bool live) {
  return render_paste_tile(doc_from_paste(text), base_path, item, live);
}

std::string render_paste_tile(const std::optional<MountDoc>& found, std::string_view base_path,
                              const std::optional<LaunchItem>& item, bool live) {
  if (!found) return "";
  const MountDoc& doc = *found;
  // "/q/" becomes "/q" and "/" becomes empty, so the paths appended below do not start with a
  // double slash. The unescaped form is kept for attr_js, which does its own quoting; bp is the
  // form for plain HTML.
  std::string_view bp_raw = base_path;
  while (bp_raw.ends_with('/')) bp_raw.remove_suffix(1);
  std::string bp = html_escape(bp_raw);
  std::string id = html_escape(item ? item->id : "");
  std::string name = html_escape(doc.name);
  std::string title = html_escape(doc.title.empty() ? doc.name : doc.title);
  std::string kind = std::string(doc.provider.kind());
  std::string detail = html_escape(doc.provider.detail());

  std::string open;
  // Needed because doc_from_paste accepts a document that is the whole text whatever its name, so
  // a name like "My Tile" can reach this point. discover_in would refuse it, hence no link.
  if (valid_name(doc.name)) {
    std::string href = fmt::format("{}/tile/{}/", bp, name);
    open = fmt::format("<a style=\"color:#0ff\" href=\"{0}\">open {0}</a>", href);
  } else {
    open = "<span style=\"color:#f66\">name is not one URL segment, so it is not mounted</span>";
  }
  std::string description =
      doc.description.empty()
          ? ""
          : fmt::format("<div style=\"color:#9a9a9a;font-size:11px\">{}</div>", html_escape(doc.description));
  std::string source = doc.source.empty()
                           ? ""
                           : fmt::format("<div style=\"color:#666;font-size:11px\">from {}</div>",
                                         html_escape(doc.source));
  std::string components;
  if (!doc.hydration.empty()) {
    components = "<div>";
    for (const auto& slot : doc.hydration) {
      std::string c = status_colour(slot.status);
      components += fmt::format(
          "<span style=\"border:1px solid {0};color:{0};border-radius:4px;padding:0 4px;margin-right:4px;"
          "font-size:11px\">{1}: {2}</span>",
          c, html_escape(slot.id), html_escape(slot.status));
    }
    components += "</div>";
  }

  // live outranks the queue: a mounted tile shows as live even if its item says something else.
  // Yellow stays for the two other cases until the script recolours it.
  std::string state_colour = "#ffcc00", state_text;
  if (live) {
    state_colour = "#0f0";
    state_text = "live · mounted";
  } else if (item) {
    state_text = html_escape(item->state);
  } else {
    state_text = "not queued";
  }

  std::string run_line;
  if (!live && item && item->last_run) {
    const LaunchRun& r = *item->last_run;
    std::string message = r.message ? " · " + html_escape(*r.message) : "";
    // Whole seconds, rounded down: 3999 ms prints as 3s. A run without an exit code shows a dash,
    // not a number.
    run_line = fmt::format(
        "<div style=\"color:#888;font-size:11px\">{} · <code>{}</code> · exit {} · {}s{}</div>",
        html_escape(r.recipe), html_escape(r.command),
        r.exit_code ? std::to_string(*r.exit_code) : std::string("—"), r.duration_ms / 1000, message);
  }

  std::string buttons;
  if (!live && item) {
    // Quoted twice, as a JSON string for the script and then for the attribute; the browser undoes
    // the HTML layer before the script runs. The JSON step throws on invalid UTF-8, so the id and
    // base path must be valid.
    std::string jid = attr_js(item->id);
    std::string jbp = attr_js(bp_raw);
    // The first two arguments are the script-quoted id and base path; the third is the
    // HTML-escaped id for the element tileLogCopy looks up. The State button's empty decision
    // makes tileLaunch only read.
    buttons = fmt::format(
        "<div style=\"margin:6px 0\">"
        "<button onclick=\"tileLaunch({0},{1},&quot;approve&quot;)\">▶ Launch in the chroot</button> "
        "<button onclick=\"tileLaunch({0},{1},&quot;reject&quot;)\">❌ Reject</button> "
        "<button onclick=\"tileLaunch({0},{1},&quot;&quot;)\">↻ State</button> "
        "<button onclick=\"tileLog({0})\">📜 Log</button> "
        "<button id=\"tile-copy-{2}\" onclick=\"tileLogCopy({0})\">📋 Copy</button>"
        "</div>",
        jid, jbp, id);
  }

  // The element is written even without a log, because tileLaunch, tileLog and tileLogCopy look it
  // up by id and use it without a null check.
  std::string log_block;
  if (!live) {
    if (item && item->last_run && item->last_run->log)
      log_block = fmt::format(
          "<pre id=\"tile-launch-log-{}\" style=\"display:none;background:#0d0d1a;color:#9f9;max-height:260px;"
          "overflow:auto;font-size:11px;white-space:pre-wrap\">{}</pre>",
          id, html_escape(*item->last_run->log));
    else
      log_block = fmt::format("<pre id=\"tile-launch-log-{}\" style=\"display:none\"></pre>", id);
  }

  std::string note;
  if (live)
    note = "<div style=\"font-size:11px;color:#0f0\">live: the mount answers above, at its own URL — "
           "approving would run a rehearsal in the chroot, so the launch row is not offered.</div>";
  else if (item)
    note = "<div style=\"font-size:11px;color:#666\">approval is the trigger: jolv-priority-worker starts "
           "this binary inside the chroot with only this mount, requests the tile over loopback, and "
           "records the answer. approving again re-runs.</div>";
  else
    note = fmt::format(
        "<div style=\"font-size:11px;color:#888\">this paste is not in the priority queue yet; <a "
        "style=\"color:#0ff\" href=\"{}/priority\">the queue</a> adds tile pastes when it next scans.</div>",
        bp);

  // Nothing is escaped from here on, so each inserted piece must already be escaped or be a fixed
  // string, as kind and the colours are. A new field has to go through html_escape above.
  std::string out;
  out += "<div class=\"tile-paste\" style=\"background:#101a12;border:1px solid #0f0;border-radius:8px;"
         "padding:14px;margin:12px 0;font-family:monospace\">";
  out += fmt::format("<div style=\"font-size:15px;font-weight:bold\">🧩 Tile paste · {}</div>", name);
  out += fmt::format("<div>{}</div>", title);
  out += fmt::format("<div>provider <b style=\"color:#0ff\">{}</b> · {}</div>", kind, detail);
  out += fmt::format("<div>{}</div>", open);
  out += description;
  out += source;
  out += components;
  out += fmt::format("<div>launch state <span id=\"tile-launch-state-{}\" style=\"color:{}\">{}</span></div>",
                     id, state_colour, state_text);
  out += run_line;
  out += buttons;
  out += log_block;
  out += note;
  out += kCardScript;
  out += "</div>";
  return out;
}

}  // namespace quillory::tile_mount
