#include "drovemark/page.hpp"

#include <exception>

#include "drovemark/forms.hpp"
#include "drovemark/monitors.hpp"
#include "drovemark/names.hpp"
#include "drovemark/pane.hpp"
#include "drovemark/runs.hpp"
#include "drovemark/bridge.hpp"
#include "drovemark/tasks.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"

namespace drovemark {

namespace {

// A member read leniently: its text when it is a string, else empty.
std::string text_of(const Json& o, std::string_view key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-negative integer member, 0 otherwise.
unsigned long long count_of(const Json& o, std::string_view key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<unsigned long long>();
  long long v = it->get<long long>();
  return v < 0 ? 0 : static_cast<unsigned long long>(v);
}

const Json& array_of(const Json& o, std::string_view key) {
  static const Json empty = Json::array();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : empty;
}

std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html_esc(value) + "\">";
}

std::string head_row(std::initializer_list<std::string_view> cells) {
  std::string out = "<table><thead><tr>";
  for (auto c : cells) out += "<th>" + std::string(c) + "</th>";
  return out + "</tr></thead><tbody>";
}

struct Action {
  std::string_view value, label, cls;
};
constexpr Action kRowActions[] = {
    {"claim", "claim", "btn secondary"},    {"start", "start", "btn"},
    {"start_gui", "gui", "btn warn"},       {"retry", "retry", "btn secondary"},
    {"continue", "cont", "btn secondary"},  {"release", "release", "btn bad"},
};

// The detail's short key of a document file name ("SYSTEM.md" → "system").
std::string doc_key(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::pair<std::string_view, std::string_view> keys[] = {
      {"system.md", "system"}, {"task.md", "task"},   {"enrichment.md", "enrichment"},
      {"agents.md", "agents"}, {"skill.md", "skill"}, {"gemini.md", "gemini"}};
  for (auto [file, key] : keys)
    if (lower == file) return std::string(key);
  return lower;
}

void alarms_card(std::string& p, const Json& alarms) {
  p += "<div class=\"row\"><div class=\"card\"><h2>Alarms (nagios + task-browser)</h2>";
  if (!alarms.is_array() || alarms.empty()) {
    p += "<div class=\"empty\">no alarms</div>";
    return;
  }
  p += head_row({"src", "cat", "sev", "id", "title", "actions"});
  for (const auto& a : alarms) {
    std::string key = text_of(a, "id");
    if (key.empty()) key = text_of(a, "name");
    p += "<tr><td>" + html_esc(text_of(a, "source")) + "</td><td>" + html_esc(text_of(a, "category")) +
         "</td><td>" + status_pill(text_of(a, "severity")) + "</td><td>" + html_esc(key) + "</td><td>" +
         html_esc(text_of(a, "title")) + "</td><td><form method=\"post\" action=\"\" style=\"margin:0\">" +
         hidden("do", "claim_start") + hidden("name", key) +
         "<button class=\"btn secondary\">claim+start</button></form></td></tr>";
  }
  p += "</tbody></table>";
}

void counters_card(std::string& p, const Json& snap) {
  p += "</div><div class=\"card\"><h2>blinkenlights</h2>" + head_row({"light", "value"});
  constexpr std::string_view keys[] = {"nagios_alert_count", "task_browser_failed_service_count",
                                       "task_browser_nginx_failure_count", "task_browser_missing_task_count",
                                       "task_browser_unassigned_task_count"};
  for (auto k : keys) {
    std::string value;
    if (snap.is_object())
      if (auto it = snap.find(k); it != snap.end()) value = py_str(*it);
    p += "<tr><td>" + std::string(k) + "</td><td>" + html_esc(value) + "</td></tr>";
  }
  std::size_t running = 0;
  for (const auto& s : array_of(snap, "task_browser_services"))
    if (text_of(s, "status") == "active") ++running;
  p += "<tr><td>services_running</td><td>" + std::to_string(running) + "</td></tr></tbody></table></div></div>";
}

void tasks_card(std::string& p, const Json& tasks) {
  p += "<div class=\"card\" style=\"margin-top:16px\"><h2>Tasks</h2><div class=\"actions\">"
       "<a class=\"btn secondary\" href=\"\">Refresh</a><form method=\"post\" action=\"\" style=\"margin:0\">" +
       hidden("do", "enrich_all") + "<button class=\"btn\">Enrich all pending</button></form></div>";
  if (!tasks.is_array() || tasks.empty()) {
    p += "<div class=\"empty\">no tasks</div></div>";
    return;
  }
  p += head_row({"status", "task", "docs", "updated", "owner", "run", "cast", "actions"});
  for (const auto& t : tasks) {
    const std::string name = text_of(t, "name");
    std::string status = "open";
    if (t.is_object())
      if (auto it = t.find("status"); it != t.end() && it->is_string()) status = it->get<std::string>();
    std::string docs;
    for (const auto& d : array_of(t, "docs")) {
      if (!d.is_object() || !d.contains("name") || !d["name"].is_string()) continue;
      std::string n = d["name"].get<std::string>();
      while (n.ends_with(".md")) n.resize(n.size() - 3);
      if (!docs.empty()) docs += ' ';
      docs += n;
    }
    std::string updated = text_of(t, "updated");
    updated = updated.substr(0, updated.find('T'));
    const Json& runs = array_of(t, "runs");
    const std::string cast = runs.empty() ? std::string() : text_of(runs[0], "capturecast");
    p += "<tr><td>" + status_pill(status) + "</td><td><a href=\"?task=" + url_enc(name) + "\">" + html_esc(name) +
         "</a></td><td class=\"sub\">" + html_esc(docs) + "</td><td class=\"sub\">" + html_esc(updated) +
         "</td><td>" + html_esc(text_of(t, "owner")) + "</td><td>" + std::to_string(count_of(t, "run_count")) +
         "</td><td>" + html_esc(cast) + "</td><td>";
    for (const auto& a : kRowActions)
      p += "<form method=\"post\" action=\"\" style=\"display:inline\">" + hidden("do", a.value) +
           hidden("name", name) + "<button class=\"" + std::string(a.cls) + "\">" + std::string(a.label) +
           "</button></form>";
    p += "</td></tr>";
  }
  p += "</tbody></table></div>";
}

void detail_card(std::string& p, const App& app, const std::string& task, const Json& d) {
  p += "<div class=\"row\" style=\"margin-top:16px\"><div class=\"card\"><h2>Task detail</h2>";
  if (task.empty()) {
    p += "<div class=\"empty\">pick a task above</div>";
    return;
  }
  auto or_else = [](std::string v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; };
  std::string scripts;
  for (const auto& s : array_of(d, "scripts")) {
    if (!s.is_string()) continue;
    if (!scripts.empty()) scripts += ' ';
    scripts += s.get<std::string>();
  }
  p += "<h3>" + html_esc(task) + "</h3>";
  p += "<div class=\"card\"><h2>facts</h2><div class=\"log\">status: " + html_esc(or_else(text_of(d, "status"), "(open)")) +
       "\nowner: " + html_esc(or_else(text_of(d, "owner"), "(unowned)")) +
       "\nupdated: " + html_esc(or_else(text_of(d, "updated"), "(unknown)")) +
       "\nscripts: " + html_esc(or_else(scripts, "(none)")) +
       "\npath: " + html_esc(app.tasks_dir.string() + "/" + task) + "</div></div>";
  bool any_doc = false;
  for (const auto& doc : array_of(d, "docs")) {
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) continue;
    any_doc = true;
    const std::string name = doc["name"].get<std::string>();
    p += "<div class=\"card\"><h2>" + html_esc(name) + " · " + std::to_string(count_of(doc, "size")) +
         " bytes</h2><div class=\"log\">" + html_esc(text_of(d, doc_key(name))) + "</div></div>";
  }
  if (!any_doc) p += "<div class=\"empty\">this task dir has no documents</div>";
  std::string logs;
  bool first = true;
  for (const auto& l : array_of(d, "logs")) {
    if (!l.is_string()) continue;
    if (!first) logs += '\n';
    logs += l.get<std::string>();
    first = false;
  }
  p += "<div class=\"card\"><h2>logs/</h2><div class=\"log\">" + html_esc(first ? "(no logs)" : logs) + "</div></div>";
  const std::string cast = text_of(d, "capturecast");
  p += "<div class=\"card\"><h2>capture</h2><div class=\"log\">cast: " + html_esc(or_else(cast, "(none)")) +
       "\ntmux: " + html_esc(or_else(text_of(d, "tmux_session"), "(none)")) +
       "\nstatus: " + html_esc(text_of(d, "capture_status")) + "</div></div>";
  if (!cast.empty()) p += "<p><a href=\"" + html_esc(cast) + "\" target=\"_blank\">play asciinema cast</a></p>";
  p += "<div class=\"actions\"><a class=\"btn secondary\" href=\"?capture=" + url_enc(task) +
       "\">Watch tmux pane</a><form method=\"post\" action=\"\" style=\"margin:0\">" + hidden("do", "stop") +
       hidden("name", task) + hidden("back", "task") + "<button class=\"btn bad\">Stop capture</button></form></div>";
}

void capture_card(std::string& p, const std::string& capture, const std::string& pane) {
  p += "</div><div class=\"card\"><h2>Live capture (tmux + asciinema)</h2>";
  if (capture.empty()) {
    p += "<div class=\"log\">start a task to see capture here</div>";
  } else {
    p += "<div class=\"actions\"><a class=\"btn secondary\" href=\"?task=" + url_enc(capture) +
         "\">← task</a><a class=\"btn secondary\" href=\"?capture=" + url_enc(capture) + "\">refresh</a></div>";
    p += "<div class=\"log\" style=\"margin-top:10px\">" + html_esc(pane) + "</div>";
  }
  p += "</div></div>";
}

void telemetry_card(std::string& p, const std::string& task, const std::optional<Json>& telemetry) {
  p += "<div class=\"card\" style=\"margin-top:16px\"><h2>Telemetry + traces</h2><div class=\"actions\">"
       "<a class=\"btn secondary\" href=\"?telemetry=1";
  // The "&" is written as markup: an attribute's text.
  if (!task.empty()) p += "&amp;task=" + url_enc(task);
  p += "\">Reload telemetry</a></div>";
  if (telemetry) {
    std::string text;
    try {
      text = telemetry->dump(2);
    } catch (const std::exception&) {
      text.clear();
    }
    p += "<div class=\"log\" style=\"margin-top:10px\">" + html_esc(text) + "</div>";
  } else {
    p += "<div class=\"log\" style=\"margin-top:10px\">reload telemetry to see task-run events</div>";
  }
}

}  // namespace

std::string html_esc(std::string_view text) { return qy::text::html_escape(text, qy::text::Apostrophe::hex); }

std::string status_pill(std::string_view status) {
  std::string_view cls = "status-open";
  if (status == "done") cls = "status-done";
  else if (status == "retry" || status == "warning") cls = "status-retry";
  else if (status == "failed" || status == "critical") cls = "status-failed";
  else if (status == "claimed") cls = "status-claimed";
  else if (status == "running") cls = "status-running";
  return "<span class=\"status-pill " + std::string(cls) + "\">" + html_esc(status) + "</span>";
}

PageQuery page_query(const std::optional<std::string>& query) {
  PageQuery q;
  q.task = pct(query_param(query, "task").value_or(""));
  q.capture = pct(query_param(query, "capture").value_or(""));
  q.msg = pct(query_param(query, "msg").value_or(""));
  q.telemetry = query_param(query, "telemetry").has_value();
  return q;
}

std::string pane_text(const App& app, const std::string& task) {
  auto session = newest_session(app, task);
  if (!session) return "no run found";
  return capture_pane(*session).text;
}

std::string page_from(const App& app, const PageQuery& q, const PageSources& s, std::string_view css) {
  std::string p;
  p.reserve(64 * 1024);
  p += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
       "<title>Drovemark — blinkenlights + task control</title><style>";
  p += css;
  p += "</style>";
  if (!q.capture.empty()) p += "<meta http-equiv=\"refresh\" content=\"2\">";
  p += "</head><body><div class=\"wrap\">";
  p += "<header><h1>Drovemark</h1><span class=\"sub\">blinkenlights + task control · proxied under "
       "/drovemark-tasks/</span></header>";
  if (!q.msg.empty()) p += "<div class=\"card empty\">" + html_esc(q.msg) + "</div>";
  alarms_card(p, s.alarms);
  counters_card(p, s.snapshot);
  tasks_card(p, s.tasks);
  detail_card(p, app, q.task, s.detail);
  capture_card(p, q.capture, s.pane);
  telemetry_card(p, q.task, s.telemetry);
  p += "</div></div></body></html>";
  return p;
}

std::string render_page(const App& app, const std::optional<std::string>& query) {
  PageSources s;
  s.snapshot = state_snapshot(app);
  s.alarms = alarm_list(s.snapshot);
  if (auto list = tasks_list(app)) s.tasks = std::move(*list);
  PageQuery q = page_query(query);
  if (!q.task.empty()) s.detail = task_detail(app, q.task);
  if (!q.capture.empty()) s.pane = pane_text(app, q.capture);
  if (q.telemetry) {
    auto t = telemetry(app);
    s.telemetry = t ? std::move(*t) : Json{{"error", t.error()}};
  }
  return page_from(app, q, s, assets::page_css());
}

}  // namespace drovemark
