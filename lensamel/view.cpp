/*
 * Turns the findings and state JSON texts into one JSON object holding a count line and the HTML
 * table rows. render_result checks and parses both texts into one arena, then hands the two value
 * trees to counts and rows_html. Both of these find a finding's state entry through entry, by the
 * text of its id, so the count and the rows agree on which findings are open. The functions append
 * to the buffer they are given, so a buffer that is used again has to be cleared first.
 */
#include "lensamel/view.hpp"

namespace lensamel {

namespace {

// Used only to reserve room ahead of the appends; a row with long fields is not cut to this size.
constexpr size_t kRowBytes = 640;

// The lengths 6 and 4 in the initialiser below are those of these two strings, written by hand,
// and must change along with them.
const char kStatusKey[] = "status";
const char kOpen[] = "open";
// {"status": "open"}, constant-initialised (the module runs no constructors).
json::Member open_member = {kStatusKey, 6, {json::Kind::string, false, 0, kOpen, 4, nullptr, nullptr, 0}};
// entry hands out references to this one object, so it has static storage and stays the same for
// every caller.
const json::Value open_entry = {json::Kind::object, false, 0, nullptr, 0, nullptr, &open_member, 1};

void esc(const Buf& b, Buf& out) { esc_html(b.data(), b.size(), out); }

// The match is on exact bytes. An entry without a status gives empty text and therefore counts as
// unresolved.
bool resolved(const json::Value& e) {
  Buf status;
  entry_text(e, "status", status);
  return status.equals("resolved");
}

}  // namespace

// Copies unchanged stretches whole: run is the start of the stretch not yet written. For a<b, the
// < at k = 1 writes "a" and then "&lt;" and sets run to 2; the append after the loop writes "b".
// The special characters are ASCII, so the bytes of multi-byte UTF-8 characters pass through
// intact.
void esc_html(const char* s, size_t n, Buf& out) {
  size_t run = 0;
  for (size_t k = 0; k < n; ++k) {
    const char* rep;
    switch (s[k]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      // This continues the for loop, skipping the appends below, so the current stretch grows by
      // one byte.
      default: continue;
    }
    out.append(s + run, k - run);
    out.append(rep);
    run = k + 1;
  }
  out.append(s + run, n - run);
}

void field_text(const json::Value* v, Buf& out) {
  if (!v || v->kind == json::Kind::null) return;
  if (v->kind == json::Kind::string) {
    out.append(v->str, v->len);
    return;
  }
  json::write(*v, out);
}

void text(const json::Value& finding, const char* key, Buf& out) {
  field_text(finding.find(key, strlen(key)), out);
}

const json::Value& entry(const json::Value& state, const char* id, size_t id_len) {
  const json::Value* v = state.find(id, id_len);
  // A state value that is not an object, such as a bare string "resolved", is ignored and the
  // finding shows as open.
  return v && v->kind == json::Kind::object ? *v : open_entry;
}

void entry_text(const json::Value& e, const char* key, Buf& out) { field_text(e.find(key, strlen(key)), out); }

void row_html(const json::Value& finding, const json::Value& state, Buf& out) {
  Buf id, f, status, window, error;
  // The id is taken as text, so a numeric id 7 finds the state key "7", and a missing id looks up
  // the empty key.
  text(finding, "id", id);
  const json::Value& e = entry(state, id.data(), id.size());
  out.reserve(out.size() + kRowBytes);
  auto field = [&](const char* key) {
    // f is shared by all the fields of the row and text appends, so the previous field has to be
    // cleared.
    f.clear();
    text(finding, key, f);
    esc(f, out);
  };
  out.append("<tr><td><code>");
  esc(id, out);
  out.append("</code><div class=\"sub\">");
  field("area");
  out.append("</div></td><td><strong>");
  field("title");
  out.append("</strong><div class=\"sub\">");
  field("summary");
  out.append("</div><details><summary>evidence \xC2\xB7 fix \xC2\xB7 verify</summary><pre>");
  field("evidence");
  out.append("</pre><pre>FIX: ");
  field("fix");
  out.append("</pre><pre>VERIFY: ");
  field("verify");
  out.append("</pre></details></td><td><span class=\"p ");
  field("priority");
  out.append("\">");
  field("priority");
  out.append("</span></td><td><span class=\"st ");
  entry_text(e, "status", status);
  esc(status, out);
  out.append("\">");
  esc(status, out);
  out.append("</span>");
  entry_text(e, "window", window);
  // The session is shown only together with a window: session "s1" and window "2" give "s1:2". An
  // empty session leaves ":2".
  if (!window.empty()) {
    Buf joined;
    entry_text(e, "session", joined);
    joined.push(':');
    joined.append(window);
    out.append("<div class=\"sub\">");
    esc(joined, out);
    out.append("</div>");
  }
  entry_text(e, "error", error);
  if (!error.empty()) {
    out.append("<div class=\"sub\" style=\"color:#ff9c9c\">");
    esc(error, out);
    out.append("</div>");
  }
  out.append("</td><td>");
  out.append("<form method=\"post\" action=\"/fix\" data-live data-act=\"fix\"><input type=\"hidden\" name=\"id\" value=\"");
  esc(id, out);
  out.append("\"><button>Fix</button></form>");
  out.append(
      "<form method=\"post\" action=\"/resolve\" data-live data-act=\"resolve\"><input type=\"hidden\" name=\"id\" "
      "value=\"");
  esc(id, out);
  out.append("\"><button class=\"sec\">Resolve</button></form>");
  out.append("</td></tr>");
}

void rows_html(const json::Value& findings, const json::Value& state, Buf& out) {
  if (findings.kind != json::Kind::array) return;
  out.reserve(out.size() + kRowBytes * findings.count);
  for (size_t k = 0; k < findings.count; ++k) row_html(findings.items[k], state, out);
}

void counts(const json::Value& findings, const json::Value& state, Buf& out) {
  // count also holds the number of members of an object, so the kind has to be checked before it
  // is used as the number of findings.
  const size_t total = findings.kind == json::Kind::array ? findings.count : 0;
  size_t unresolved = 0;
  Buf id;
  for (size_t k = 0; k < total; ++k) {
    id.clear();
    text(findings.items[k], "id", id);
    if (!resolved(entry(state, id.data(), id.size()))) ++unresolved;
  }
  out.append_uint(total);
  out.append(total == 1 ? " finding \xC2\xB7 " : " findings \xC2\xB7 ");
  out.append_uint(unresolved);
  out.append(" unresolved");
}

bool input(const char* p, size_t n, Buf& error) { return json::check_utf8(p, n, error); }

void render_result(const char* findings, size_t findings_len, const char* state, size_t state_len, Buf& out) {
  out.reserve(128);
  Buf error;
  auto fail = [&] {
    out.append("{\"error\":");
    json::write_string(error.data(), error.size(), out);
    out.push('}');
  };
  // The findings are checked first, so their message wins when both texts are faulty. Nothing has
  // been appended to out at this point or at the parse below, so the error object is not mixed
  // with a partial result.
  if (!input(findings, findings_len, error) || !input(state, state_len, error)) return fail();
  // Only a text of length 0 is replaced; one made of spaces alone still goes to the parser as it
  // is.
  if (findings_len == 0) findings = "[]", findings_len = 2;
  if (state_len == 0) state = "{}", state_len = 2;
  json::Arena arena;
  json::Value f, s;
  if (!json::parse(findings, findings_len, arena, f, error) || !json::parse(state, state_len, arena, s, error))
    return fail();
  // Valid JSON of the wrong kind is no error: findings of {"a":1} become an empty array. Assigning
  // a fresh Value first also sets count back to 0, so the old members are not read as items.
  if (f.kind != json::Kind::array) f = json::Value{}, f.kind = json::Kind::array;
  if (s.kind != json::Kind::object) s = json::Value{}, s.kind = json::Kind::object;
  Buf c, rows;
  counts(f, s, c);
  rows_html(f, s, rows);
  out.append("{\"counts\":");
  json::write_string(c.data(), c.size(), out);
  out.append(",\"rows\":");
  // The rows are already HTML-escaped; this adds the JSON string escaping on top, which the reader
  // of the result undoes before using the HTML.
  json::write_string(rows.data(), rows.size(), out);
  out.push('}');
}

}  // namespace lensamel
