// The dashboard page: alarms, counters, the tasks table with its forms, one
// task's detail, one task's live pane and the telemetry record, built fresh
// for every request. Every inserted value is escaped for markup; links carry
// names percent-encoded. The page has no script; its forms post back to
// the page's own (relative) address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drovemark/entry.hpp"
#include "drovemark/text_forms.hpp"

namespace drovemark {

namespace assets {
std::string_view page_css();
}

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;.
std::string html_esc(std::string_view text);

// <span class="status-pill {class}">{status}</span>, the class by exact match.
std::string status_pill(std::string_view status);

// The values the page reads from its query: "task", "capture" and "msg"
// percent-decoded; "telemetry" present with any value.
struct PageQuery {
  std::string task, capture, msg;
  bool telemetry = false;
};
PageQuery page_query(const std::optional<std::string>& query);

// The page from its sources; render_page gathers them (one snapshot, the
// alarms from it, the task list, then what the query asks).
struct PageSources {
  Json snapshot = Json::object();
  Json alarms = Json::array();
  Json tasks = Json::array();
  Json detail;                // for a non-empty task
  std::string pane;           // for a non-empty capture
  std::optional<Json> telemetry;
};
std::string page_from(const App& app, const PageQuery& q, const PageSources& s, std::string_view css);

// The live card's pane text for a task: "no run found" without a run (and
// without any call for a name that is not one entry name), else the capture.
std::string pane_text(const App& app, const std::string& task);

std::string render_page(const App& app, const std::optional<std::string>& query);

}  // namespace drovemark
