/*
 * Shows the attachment scan together with the list of hand-filed entries, as an HTML page and as
 * JSON, and takes new hand-filed entries by POST. render_tile_of and attachments_json_of work on
 * the scan and list they are given; the route handlers and the functions without arguments fetch
 * both and pass them in. The page is built from the inside out, rows into cards and cards into
 * grids, so markup already built must not be escaped again.
 */
#include "server/work/attachments_tile.hpp"

#include <fmt/format.h>

#include "lib/http/body.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/intake/identity.hpp"
#include "server/model/bodies.hpp"
#include "server/work/chip.hpp"
#include "server/work/priority_page.hpp"

namespace quillory::task_attachments {

namespace {

std::string esc(std::string_view s) { return priority::html_escape(s); }

// A paste link: the id percent-encoded, then escaped like every attribute.
std::string paste_href(std::string_view base, std::string_view id) {
  return esc(base) + "/paste/" + esc(qy::text::percent_encode(id));
}

bool blank(std::string_view s) { return qy::text::trim(s).empty(); }

// Cuts by code point and not by byte, so a character is not split: 18 two-byte letters take 36
// bytes. A text shorter than n comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) qy::text::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

// Each pair is a selector and its declarations, written out in this order by render_tile_of. The
// class names are the ones the markup below uses, so the two must change together.
constexpr std::string_view kStyles[][2] = {
    {"body", "font-family: ui-monospace, SFMono-Regular, Menlo, monospace; margin: 0; padding: 20px; background: #0a0a0a; color: #0f0;"},
    {"h1, h2", "color: #0ff; border-bottom: 1px solid #0ff; padding-bottom: 8px;"},
    {"h2", "margin-top: 32px;"},
    {".nav a, a", "color: #0ff;"},
    {".grid", "display: grid; grid-template-columns: repeat(auto-fill, minmax(360px, 1fr)); gap: 14px;"},
    {".card", "background: #111; border: 1px solid #063; border-radius: 6px; padding: 12px;"},
    {".card h3", "margin: 0 0 4px 0; font-size: 1em;"},
    {".slug", "color: #5a5; font-size: .85em; word-break: break-all;"},
    {".chips", "margin: 6px 0;"},
    {".chip", "display: inline-block; padding: 1px 7px; margin-right: 4px; background: #032; border: 1px solid #0a5; border-radius: 10px; font-size: .75em;"},
    {"ul.posts", "list-style: none; margin: 8px 0 0 0; padding: 0;"},
    {"ul.posts li", "padding: 3px 0; border-top: 1px dotted #123; font-size: .9em;"},
    {".reason", "color: #6a6; font-size: .8em;"},
    {".cid", "color: #4a4; font-size: .75em;"},
    {".more", "color: #5a5;"},
    {".empty", "text-align: center; color: #6a6; padding: 40px;"},
    {".head", "color: #5a5; font-size: .85em; margin: 6px 0 18px 0;"},
};

}  // namespace

std::string post_row(std::string_view base, const Post& post) {
  // A title that is empty or only spaces would leave a link with nothing to click, so the id takes
  // its place.
  const std::string_view label = blank(post.title) ? std::string_view(post.id) : std::string_view(post.title);
  std::string tail;
  // Shortened before escaping, since a cut made afterwards could fall inside an entity such as
  // "&amp;".
  if (post.cid) tail = " <span class=\"cid\">" + esc(first_chars(*post.cid, 18)) + "</span>";
  return fmt::format("<li><a href=\"{}\">{}</a> <span class=\"reason\">{}</span>{}</li>", paste_href(base, post.id),
                     esc(label), esc(post.reason), tail);
}

// Shows the first 8 posts and counts the rest: 11 posts give 8 rows and "+3 more", while exactly 8
// give no such line. scan() sorts the posts by descending id, so those with the highest ids are
// shown.
std::string task_card(std::string_view base, const TaskPosts& task) {
  std::string rows;
  for (std::size_t i = 0; i < task.posts.size() && i < 8; ++i) rows += post_row(base, task.posts[i]);
  std::string more;
  if (task.posts.size() > 8) more = fmt::format("<li class=\"more\">+{} more</li>", task.posts.size() - 8);
  const std::string_view label = blank(task.title) ? std::string_view(task.slug) : std::string_view(task.title);
  return fmt::format(
      "<div class=\"card\"><h3><a href=\"{}/tasks\">{}</a></h3><div class=\"slug\">{}</div>"
      "<div class=\"chips\">{}{}</div><ul class=\"posts\">{}{}</ul></div>",
      esc(base), esc(label), esc(task.slug), xref::chip("P", task.priority), xref::chip("·", task.status), rows,
      more);
}

// An entry without a paste id has nothing to link to, so its title is plain text. A missing cid
// leaves the slug line empty.
std::string manual_card(std::string_view base, const TaskAttachment& e) {
  std::string row;
  if (!e.paste_id)
    row = fmt::format("<li>{} <span class=\"reason\">filed by hand</span></li>", esc(e.title));
  else
    row = fmt::format("<li><a href=\"{}\">{}</a> <span class=\"reason\">filed by hand</span></li>",
                      paste_href(base, *e.paste_id), esc(e.title));
  return fmt::format("<div class=\"card\"><h3>{}</h3><div class=\"slug\">{}</div><ul class=\"posts\">{}</ul></div>",
                     esc(e.task_id), esc(e.cid.value_or("")), row);
}

std::string render_tile_of(std::string_view base, const Scan& scan, const std::vector<TaskAttachment>& list) {
  std::string task_part;
  // With no match the page gives the number of tasks and records walked, which tells an empty
  // spool or task root from posts that name no task.
  if (scan.matched.empty()) {
    task_part = fmt::format(
        "<div class=\"empty\">No post names a task yet. {} task docs in <code>{}</code>, {} posts in the spool.</div>",
        scan.tasks, esc(scan.tasks_dir), scan.records);
  } else {
    std::string cards;
    for (const auto& t : scan.matched) cards += task_card(base, t);
    task_part = "<div class=\"grid\">" + cards + "</div>";
  }
  std::string manual_part;
  if (!list.empty()) {
    std::string cards;
    for (const auto& e : list) cards += manual_card(base, e);
    manual_part = fmt::format("<h2>Filed by hand ({})</h2><div class=\"grid\">{}</div>", list.size(), cards);
  }
  const std::uint64_t with_posts = scan.matched.size();
  // The counts are unsigned, and a scan read from the cache file may state fewer tasks than it has
  // matches; 3 - 5 would wrap to a huge number, so the result is held at 0. Otherwise 40 tasks
  // with 12 matched give 28.
  const std::uint64_t none = scan.tasks > with_posts ? scan.tasks - with_posts : 0;

  std::vector<std::string> lines = {
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "<head>",
      "<meta charset=\"UTF-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
      "<title>Task Attachments</title>",
      "<style>",
  };
  for (const auto& rule : kStyles) lines.push_back(fmt::format("  {} {{ {} }}", rule[0], rule[1]));
  lines.insert(lines.end(),
               {
                   "</style>",
                   "</head>",
                   "<body>",
                   "  <h1>📋 Task Attachments</h1>",
                   "  <div class=\"head\">",
                   fmt::format("    {} of {} tasks have posts · {} attachments · {} tasks with none<br>", with_posts,
                               scan.tasks, scan.posts, none),
                   fmt::format("    walked {} · {} records in <a href=\"{}/browse\">the spool</a> ·",
                               esc(scan.scanned_at), scan.records, esc(base)),
                   fmt::format("    tasks from {}", esc(scan.tasks_dir)),
                   "  </div>",
                   "  " + task_part,
                   "  " + manual_part,
                   "</body>",
                   "</html>",
               });
  return qy::text::join(lines, "\n");
}

// Carries the stored posts of a matched task in full, including those the page folds into "+n
// more"; with_posts is the length of matched and not a stored count.
nlohmann::json attachments_json_of(const Scan& scan, const std::vector<TaskAttachment>& list) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& t : scan.matched) tasks.push_back(task_posts_record().to_generic(t));
  nlohmann::json manual_list = nlohmann::json::array();
  for (const auto& e : list) manual_list.push_back(task_attachment_record().to_generic(e));
  return {{"tile", "task-attachments"},
          {"scanned_at", scan.scanned_at},
          {"spool", scan.spool},
          {"tasks_dir", scan.tasks_dir},
          {"counts",
           {{"tasks", scan.tasks},
            {"with_posts", scan.matched.size()},
            {"posts", scan.posts},
            {"records", scan.records},
            {"manual", list.size()}}},
          {"tasks", std::move(tasks)},
          {"manual", std::move(manual_list)}};
}

std::string render_tile() {
  Scan s = view();
  return render_tile_of(core::base_path(), s, manual());
}

nlohmann::json attachments_json() {
  Scan s = view();
  return attachments_json_of(s, manual());
}

}  // namespace quillory::task_attachments

namespace quillory::handlers {

namespace ta = quillory::task_attachments;
using qy::http::Request;
using qy::http::Response;

namespace {

// The body is parsed before the agent is looked up, so in this function a malformed body gets its
// own error first; nothing is added until both steps have passed.
Response add(Request& req, ta::ManualList& list, accounts::Sessions* sessions) {
  auto body = qy::http::json_body(req, read_task_attachment_request);
  if (!body) return std::move(body.error());
  // Filing writes a shared file: only an identified agent may.
  std::optional<std::string> agent;
  // Without sessions agent stays empty, and the request is answered with login_required() as if
  // nobody were identified.
  if (sessions) agent = current_agent(req, *sessions);
  if (!agent) return login_required();
  // The time passed in is the server's own; an entry that the list refuses comes back as 400 with
  // the list's reason.
  if (auto r = list.add(ta::from_request(*body, qy::text::rfc3339_utc_now())); !r)
    return Response::json(400, qy::json::dump(nlohmann::json{{"error", r.error()}}));
  return Response::json(200, R"({"added":true})");
}

}  // namespace

// The handlers keep references to cache and list and run after this function has returned, so both
// must outlive the routes in the sink.
void register_task_attachment_routes(core::RouteSink& sink, ta::Cache& cache, ta::ManualList& list) {
  auto state = sink.state_handle();
  sink.add(182, "GET", "/tile/task-attachments", [&cache, &list](Request&) {
    ta::Scan s = cache.view();
    return Response::html(200, ta::render_tile_of(core::base_path(), s, list.all()));
  });
  sink.add(183, "GET", "/tile/task-attachments/status", [&cache, &list](Request&) {
    ta::Scan s = cache.view();
    return Response::json(200, qy::json::dump(ta::attachments_json_of(s, list.all())));
  });
  sink.add(184, "POST", "/tile/task-attachments/add", [state, &list](Request& req) {
    return add(req, list, state ? state->sessions.get() : nullptr);
  }, {.unidentified = login_required});  // before the body is read
}

// Uses the cache behind view(), so the routes and render_tile() share one scan and one refresh.
void register_task_attachment_routes(core::RouteSink& sink) {
  register_task_attachment_routes(sink, ta::process_cache(), ta::process_manual());
}

}  // namespace quillory::handlers
