/*
 * Turns a board value into one self-contained HTML document and answers requests with it. The
 * handler builds a new board for each request and passes it to the renderer, so requests share no
 * state. The renderer walks the tasks once, growing a sidebar list and a summary table side by
 * side, then puts both into a single page template.
 */
#include "server/work/blackboard.hpp"

#include <fmt/format.h>

#include "lib/http/response.hpp"

namespace quillory::blackboards {

Blackboard get_demo_blackboard() {
  Blackboard b;
  b.wing = "task-runner";
  b.room = "task-runner-qos";
  b.board = "qos-discovery";
  b.content =
      "## QOS Task Planner - Five Tiers\n"
      "- Tier 1: High Success Rate (>95%) - 2 models\n"
      "- Tier 2: Medium Success Rate (75-95%) - 5 models\n"
      "- Tier 3: Low Success Rate (50-75%) - 3 models\n"
      "- Tier 4: Low Success Rate (25-50%) - 1 model\n"
      "- Tier 5: Failed - 0 models";
  // Each row fills a Task by position: id, title, status, priority, wing, room, created, updated.
  // All eight are strings, so two swapped values would still compile and only show up on the page.
  b.tasks = {
      {"qos-discovery-1", "NVIDIA NIM Model Discovery", "completed", "P1", "task-runner", "task-runner-qos",
       "2024-01-01", "2024-01-01"},
      {"qos-discovery-2", "Model Performance Testing", "pending", "P2", "task-runner", "task-runner-qos",
       "2024-01-01", "2024-01-01"},
  };
  return b;
}

std::string render_page(const Blackboard& b) {
  // For the demonstration board this gives "task-runner/task-runner-qos/qos-discovery".
  const std::string key = b.wing + "/" + b.room + "/" + b.board;
  std::string items, rows;
  for (const auto& t : b.tasks) {
    // The status is also a CSS class: "completed" yields class "task completed", which the style
    // sheet fades, while "pending" matches only the plain .task rule. A new status needs a rule
    // there to look different.
    items += fmt::format(
        "<li class=\"task {}\"><div class=\"task-header\">{}</div><div>{} / {}</div></li>", t.status, t.title,
        t.wing, t.room);
    rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", t.id,
                        t.title, t.wing, t.room, t.status, t.priority);
  }
  // Literal braces of the style sheet are doubled because fmt reads single ones as placeholders.
  // The arguments are numbered since the key {0} appears twice, in the title and the heading; {1}
  // is the task count, {2} the list items and {3} the table rows. With no tasks, the list and the
  // table body are just empty.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "    <meta charset=\"UTF-8\">\n"
      "    <title>Blackboard: {0}</title>\n"
      "    <style>\n"
      "        body {{font-family: monospace; max-width: 800px; margin: 20px auto; padding: 20px; background: "
      "#0a0a0a; color: #0f0}}\n"
      "        h1 {{color: #0f0; text-align: center}}\n"
      "        h2 {{color: #0f0; border-bottom: 1px solid #0f0; padding-bottom: 4px}}\n"
      "        pre {{background: #111; padding: 15px; border: 1px solid #0f0; white-space: pre-wrap; word-wrap: "
      "break-word}}\n"
      "        .task {{margin: 10px 0; padding: 10px; border-left: 3px solid #0f0}}\n"
      "        .task.completed {{opacity: 0.6}}\n"
      "        .task-header {{font-weight: bold; color: #0f0}}\n"
      "        .task-status {{display: inline-block; padding: 2px 8px; border-radius: 4px; margin-left: 10px}}\n"
      "        .status-completed {{background-color: #0f0; color: #000}}\n"
      "        .status-pending {{background-color: #ff0; color: #000}}\n"
      "        .status-running {{background-color: #00f; color: #fff}}\n"
      "        .status-failed {{background-color: #f00; color: #fff}}\n"
      "        .sidebar {{float: left; width: 300px; margin-right: 20px}}\n"
      "        .content {{overflow: hidden}}\n"
      "    </style>\n"
      "</head>\n"
      "<body>\n"
      "    <h1>Blackboard: {0}</h1>\n"
      "    <div class=\"sidebar\">\n"
      "        <h2>Tasks ({1})</h2>\n"
      "    <ul>\n"
      "    {2}</ul></div>\n"
      "    <div class=\"content\">\n"
      "        <h2>Task Summary</h2>\n"
      "        <table border=\"1\" style=\"border-color: #0f0; width: 100%;\">\n"
      "            <tr><th>ID</th><th>Title</th><th>wing</th><th>room</th><th>status</th><th>priority</th></tr>\n"
      "        {3}</table>\n"
      "    </div>\n"
      "</body>\n"
      "</html>",
      key, b.tasks.size(), items, rows);
}

void register_blackboard_route(core::RouteSink& sink) {
  sink.add(103, "GET", "/blackboard/{wing}/{room}/{board}", [](qy::http::Request&) {
    return qy::http::Response::bytes(200, render_page(get_demo_blackboard()), "text/html");
  });
}

}  // namespace quillory::blackboards
