/*
 * Builds the HTML answer as one string that each view appends to. page writes the head and the
 * allowlist line, then hands over to one view: a single approval, a single pipeline, or the index.
 * The views read the shared App through its snapshot and artifact calls, and the approval view
 * takes approvals_mu because it looks into the map directly. Names, record text and query values
 * go through esc_text or esc_attr before they are appended, while approval_card's result is
 * appended as finished HTML.
 */
#include "lumbrel/page.hpp"

#include <algorithm>

#include "lib/json/writer.hpp"
#include "lumbrel/approvals.hpp"
#include "lumbrel/args.hpp"

namespace lumbrel {

namespace {

constexpr const char* kStyle =
    "<style>"
    "body{background:#14161a;color:#d8dde3;font:14px ui-monospace,monospace;padding:1em 1.5em}"
    "button{background:#22262c;color:#d8dde3;border:1px solid #444a53;border-radius:4px;padding:.25em .7em;"
    "font:inherit;cursor:pointer}"
    "button.ok{border-color:#3fa34d}"
    "button.no{opacity:.55;cursor:not-allowed}"
    "pre{background:#0d0f12;border:1px solid #2c3138;padding:.6em;max-height:60vh;overflow:auto;"
    "white-space:pre-wrap;word-break:break-word}"
    ".ap{border:1px solid #444a53;border-radius:4px;padding:.6em;margin:.5em 0}"
    ".ap .meta{font-size:12px;color:#8a929c}"
    ".ap .q{margin:.3em 0}"
    ".steps{margin:.3em 0;padding-left:1.5em}"
    ".steps li{margin:.2em 0}"
    ".steps pre{font-size:12px;max-height:none;margin:.2em 0}"
    ".row{display:flex;gap:.4em;margin-top:.4em}"
    ".row input{flex:1;background:#0d0f12;color:inherit;border:1px solid #444a53;font:inherit;padding:.2em .4em}"
    ".row button{flex:none}"
    "a{color:#7cb7ff}"
    "</style>";

// A missing key and a value of another type both give an empty string, so callers test for empty
// and need no type checks of their own.
std::string text_member(const nlohmann::json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The order matters: url_encode makes the name fit a query value, and esc_attr then makes that
// result fit the quoted attribute around it.
std::string link_name(const std::string& name) { return esc_attr(url_encode(name)); }

void index_view(const App& app, std::string& out) {
  out += "<div>";
  for (const auto& name : app.declared) {
    if (app.allowed(name))
      out += "<form method=\"post\" action=\"?run=" + link_name(name) +
             "\" style=\"display:inline\"><button class=\"ok\" title=\"start this pipeline\">\u25b6 " +
             esc_text(name) + "</button></form>";
    else
      out += "<button class=\"no\" disabled title=\"not in the allowlist\">\U0001f512 " + esc_text(name) + "</button>";
    out += " <a href=\"?pipeline=" + link_name(name) + "\">\U0001f4dc logs</a> ";
  }
  out += "</div><h4>approvals</h4><div>";
  auto all = sorted_approvals(app);
  bool any = false;
  // Pending records come first as full cards. The second loop walks the same list again for the
  // settled ones, so both parts show one reading of the approvals.
  for (const auto& rec : all)
    if (text_member(rec, "state") == "pending") {
      out += approval_card(rec);
      any = true;
    }
  if (!any) out += "<em>nothing waiting</em>";
  int shown = 0;
  for (const auto& rec : all) {
    // At most three settled records are listed, in the order sorted_approvals gave. Pending ones
    // are skipped before the count, so they use up none of the three.
    if (shown == 3) break;
    if (text_member(rec, "state") == "pending") continue;
    ++shown;
    std::string note = text_member(rec, "note");
    std::string line = text_member(rec, "state") + " \u00b7 " + text_member(rec, "kind") + " \u00b7 " +
                       text_member(rec, "pipeline") + " \u00b7 " + text_member(rec, "id") +
                       (note.empty() ? std::string() : " \u2014 " + note);
    out += "<div class=\"meta\">" + esc_text(line) + "</div>";
  }
  out += "</div><pre>pick a pipeline above</pre>";
}

void pipeline_view(const App& app, const std::string& name, std::string& out) {
  nlohmann::json rec = app.snapshot(name);
  std::string state = text_member(rec, "state");
  // The page reloads itself every two seconds only while the state is "running". The first load
  // that finds another state carries no refresh, which ends the polling.
  if (state == "running") out += "<meta http-equiv=\"refresh\" content=\"2\">";
  out += "<p><a href=\"/\">\u2190 all pipelines</a> \u00b7 <b>" + esc_text(name) + "</b> \u2014 " +
         esc_text(state.empty() ? std::string("(never ran)") : state) + "</p>";
  if (app.allowed(name))
    out += "<form method=\"post\" action=\"?run=" + link_name(name) +
           "\" style=\"display:inline\"><button class=\"ok\">\u25b6 run again</button></form>";
  else
    out += "<button class=\"no\" disabled>\U0001f512 not startable through this API</button>";
  // Dumped as JSON rather than read as a number, so an exit of whatever type can be shown. Null
  // and missing both print nothing.
  if (auto ex = rec.find("exit"); ex != rec.end() && !ex->is_null())
    out += " <span class=\"meta\">exit " + esc_text(qy::json::dump(*ex, qy::json::Style::compact)) + "</span>";
  std::string text = text_member(rec, "output");
  if (text.empty()) text = "(no output yet)";
  // The artifact is joined to the output before escaping, so the one esc_text call below covers
  // both. An empty artifact adds no heading.
  if (auto art = app.artifact(name); art && !art->first.empty())
    text += "\n\n--- " + (art->second.empty() ? std::string("artifact") : art->second) + " ---\n" + art->first;
  out += "<pre>" + esc_text(text) + "</pre>";
}

void approval_view(const App& app, const std::string& id, std::string& out) {
  out += "<p><a href=\"/\">\u2190 all pipelines</a> \u00b7 <b>approval</b></p>";
  std::optional<nlohmann::json> rec;
  {
    // The record is copied out so that the lock is held for the lookup alone and not while the
    // HTML is built.
    std::lock_guard lock(app.approvals_mu);
    if (auto it = app.approvals.find(id); it != app.approvals.end()) rec = it->second;
  }
  if (!rec) {
    out += "<pre>no approval with that id</pre>";
    return;
  }
  if (text_member(*rec, "state") == "pending") out += approval_card(*rec);
  out += "<pre>" + esc_text(qy::json::dump(*rec, qy::json::Style::pretty)) + "</pre>";
}

}  // namespace

std::string esc_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is looked at once, so the ampersand that starts a written entity is not
  // escaped a second time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string esc_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Quotes are replaced after esc_text has run. The other way round, esc_text would escape the
  // ampersands of the quote entities and the reader would see the entity text.
  for (char c : esc_text(s)) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string page(const App& app, const Incoming& in) {
  // Sorted in a copy, since app is const here and its own list keeps its order.
  std::vector<std::string> allow = app.allow;
  std::sort(allow.begin(), allow.end());
  std::string out = "<!doctype html><meta charset=\"utf-8\"><title>lumbrel \u2014 " + esc_text(app.root) +
                    "</title>" + kStyle + "<h3>lumbrel</h3><p>root " + esc_text(app.root) + " \u00b7 allowlist " +
                    esc_text(py_list(allow)) + "</p>";
  // An approval parameter wins over a pipeline parameter when a query carries both.
  if (auto id = query_param(in, "approval")) approval_view(app, *id, out);
  else if (auto name = query_param(in, "pipeline")) pipeline_view(app, *name, out);
  else index_view(app, out);
  return out;
}

}  // namespace lumbrel
