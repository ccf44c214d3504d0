/*
 * Renders a View as one complete HTML page, with a row per task and a second table for unclaimed
 * worktrees. render_page writes the frame, counters and filter form, and task_row fills the cells
 * by calling the render functions, each of which returns a fragment of markup. Text from the
 * records is escaped or percent-encoded where it enters the markup, and finished fragments are
 * then joined without a second escaping. Rendering also looks at the disk, to see whether a
 * capture directory still exists.
 */
#include "server/work/surface_page.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "server/work/git_refs.hpp"

namespace quillory::surface {
namespace {

// For element text and quoted attributes alike, since quotes are covered too. Apply it once per
// value: a second pass would show the reader entities such as &amp; as text.
std::string esc(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// Already markup, as is kSep below, so neither may go through esc(). This one fills a cell that
// has nothing to show.
constexpr std::string_view kDim = "<span class=\"dim\">\u2014</span>";
constexpr std::string_view kSep = "<div class=\"sep\"></div>";

// Selector and declarations, written in this order by render_page, which adds the braces. Where
// two rules of equal weight set the same property, CSS lets the later one win, so moving a line
// can change the look.
constexpr std::pair<std::string_view, std::string_view> kStyles[] = {
    {"body", "font-family:monospace;max-width:1400px;margin:20px auto;padding:20px;background:#0a0a0a;color:#ddd"},
    {"a", "color:#0ff;text-decoration:none"},
    {"h1", "color:#0f0;font-size:20px"},
    {"h2", "color:#0f0;font-size:16px;margin-top:28px"},
    {".nav", "background:#111;padding:10px;margin:10px 0;border:1px solid #0f0"},
    {".chain", "color:#8b949e;font-size:12px;margin:6px 0 14px 0"},
    {".chain b", "color:#0f0;font-weight:normal"},
    {"table", "width:100%;border-collapse:collapse;font-size:12px"},
    {"th", "text-align:left;color:#0f0;border-bottom:1px solid #333;padding:6px;font-weight:normal"},
    {"td", "border-bottom:1px solid #1c1c1c;padding:6px;vertical-align:top"},
    {".badge", "border:1px solid;border-radius:3px;padding:0 4px;font-size:10px;white-space:nowrap"},
    {".dim", "color:#666;font-size:11px"},
    {".path", "color:#555;font-size:10px;word-break:break-all"},
    {".warn", "color:#f66;font-size:10px"},
    {".slug", "color:#8b949e;font-size:10px"},
    {".pr", "color:#3cf"},
    {".sep", "height:6px"},
    {"form", "margin:10px 0"},
    {"input", "background:#161b22;color:#ddd;border:1px solid #30363d;padding:4px 8px;font-family:monospace"},
};

// The separator goes between parts only, so one part comes back unchanged and no parts give an
// empty string. The parts have to be finished markup.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The error_code overloads report an unreadable or vanished path as false instead of throwing, so
// one bad directory can't stop the page.
bool exists(const std::string& p, bool dir) {
  std::error_code ec;
  return dir ? std::filesystem::is_directory(p, ec) : std::filesystem::exists(p, ec);
}

// The prefix b arrives already escaped from render_page. A title equal to the slug is shown once;
// otherwise the slug goes in small print below it.
std::string task_row(std::string_view b, const Task& t) {
  std::string name = t.title != t.slug ? fmt::format("{}<div class=\"slug\">{}</div>", esc(t.title), esc(t.slug))
                                       : esc(t.slug);
  std::string prio = t.priority.empty() ? "" : fmt::format(" {} ", badge(t.priority));
  std::string status = t.status.empty() ? "" : fmt::format(" {}", badge(t.status));
  // The five cells follow the column headings written in render_page; a change of order or number
  // has to be made in both places.
  return fmt::format(
      "<tr><td>{}{}{}<div class=\"path\">{}</div></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", prio,
      name, status, file_link(b, t.file, "task doc"), render_git(t), render_prs(t), render_logs(b, t),
      render_approvals(b, t));
}

std::string unclaimed_section(const View& v) {
  // No unclaimed worktrees means no heading either, not an empty table.
  if (v.unclaimed.empty()) return "";
  std::vector<std::string> rows;
  // At most 40 rows. The list comes from build_from sorted by number of bundles, so the ones cut
  // are those seen in the fewest captures.
  for (std::size_t i = 0; i < v.unclaimed.size() && i < 40; ++i) {
    const auto& u = v.unclaimed[i];
    std::string names;
    // Two or more bundles are shortened to the first and last name, with the full count after
    // them: five bundles show two names and "5 bundle(s)".
    if (u.bundles.size() == 1) names = esc(u.bundles[0]);
    else if (u.bundles.size() >= 2) names = fmt::format("{} \u2026 {}", esc(u.bundles.front()), esc(u.bundles.back()));
    rows.push_back(fmt::format(
        "<tr><td><code>{}</code></td><td class=\"path\">{}</td><td class=\"dim\">{} {} bundle(s)</td></tr>",
        esc(u.branch), esc(u.path), names, u.bundles.size()));
  }
  return fmt::format(
      "<h2>Worktrees no task names</h2>\n<p class=\"dim\">Sessions a capture saw whose path nothing in {} mentions. "
      "These are the branches that are being worked on without a task doc \u2014 the gap this view exists to make "
      "visible.</p>\n<table><tr><th>branch</th><th>path</th><th>captures</th></tr>{}</table>",
      esc(v.tasks_dir), joined(rows, "\n"));
}

}  // namespace

// Words are matched exactly, case included, so "APPROVED" is green, "approved" is blue and
// "Approved" stays grey like any unlisted word. The colour comes from the literals here, never
// from the text, and so goes into the style attribute unescaped.
std::string badge(std::string_view text) {
  std::string_view c = "#8b949e";
  if (text == "done" || text == "DONE" || text == "passed" || text == "APPROVED") c = "#0f0";
  else if (text == "error" || text == "failed" || text == "rejected") c = "#f66";
  else if (text == "open" || text == "OPEN" || text == "running" || text == "pending" || text == "IN PROGRESS")
    c = "#ffcc00";
  else if (text == "approved") c = "#3cf";
  return fmt::format("<span class=\"badge\" style=\"border-color:{0};color:{0}\">{1}</span>", c, esc(text));
}

std::string url_encode(std::string_view text) { return qy::text::percent_encode(text); }

// The base is inserted as it stands, so the caller must pass it already escaped. The path is
// percent-encoded because it is a query value, where a raw & or # would cut it short, and the
// label is escaped as text.
std::string file_link(std::string_view base, std::string_view path, std::string_view label) {
  return fmt::format("<a href=\"{}/surface/file?path={}\">{}</a>", base, url_encode(path), esc(label));
}

std::string render_git(const Task& t) {
  if (t.git.empty()) return "<span class=\"dim\">no path named</span>";
  std::vector<std::string> parts;
  for (const auto& g : t.git) {
    // Only the branch name is escaped; the placeholder for an empty one is markup of its own.
    std::string branch = g.branch.empty() ? "<span class=\"dim\">not a checkout</span>"
                                          : fmt::format("<code>{}</code>", esc(g.branch));
    std::string wt = g.worktree_of.empty() ? "" : fmt::format(" <span class=\"dim\">worktree of {}</span>", esc(g.worktree_of));
    // Comes from the flag set when the view was built, with no new look at the disk here.
    std::string missing = g.exists ? "" : " <span class=\"warn\">missing</span>";
    parts.push_back(fmt::format("{}{}<div class=\"path\">{}{}</div>", branch, wt, esc(g.path), missing));
  }
  return joined(parts, kSep);
}

std::string render_prs(const Task& t) {
  // The dash appears only if both lists are empty; a task with nothing but bare numbers still gets
  // its lines.
  if (t.prs.empty() && t.pr_numbers_only.empty()) return std::string(kDim);
  std::string out;
  for (const auto& pr : t.prs)
    out += fmt::format("<div class=\"pr\">#{} <code>{}</code></div><div class=\"dim\">{}</div>", pr.number,
                       esc(pr.branch), esc(pr.title));
  // Numbers that no capture could supply a branch or title for, listed after the ones that have
  // them.
  for (auto n : t.pr_numbers_only)
    out += fmt::format("<div class=\"pr\">#{} <span class=\"dim\">cited in the task, no branch in any capture</span></div>", n);
  return out;
}

std::string render_logs(std::string_view base, const Task& t) {
  if (t.logs.empty()) return std::string(kDim);
  std::vector<std::string> parts;
  // Only the first three logs are shown. Loose recordings are attached to the first entry, so they
  // are always among them.
  for (std::size_t i = 0; i < t.logs.size() && i < 3; ++i) {
    const auto& l = t.logs[i];
    std::string s;
    // A directory that has gone since the scan loses its link, while the time, recordings and
    // sessions below are still printed.
    if (!l.dir.empty() && exists(l.dir, true)) {
      const std::string cap = l.dir + "/capture.txt";
      const std::string label = exists(cap, false) ? l.bundle + " \u2192 capture.txt" : l.bundle;
      s += fmt::format("<div>{}</div>", file_link(base, cap, label));
    }
    if (!l.captured_at.empty()) s += fmt::format("<div class=\"dim\">{}</div>", esc(l.captured_at));
    for (const auto& c : l.casts)
      s += fmt::format("<div><a href=\"{}/surface/file?path={}\">{}</a></div>", base, url_encode(c),
                       esc("run recording (.cast)"));
    if (!l.sessions.empty()) {
      std::vector<std::string> ss;
      for (const auto& h : l.sessions)
        ss.push_back(fmt::format("{} <code>{}</code>", esc(h.agent.empty() ? "tmux" : h.agent),
                                 esc(h.branch.empty() ? h.target : h.branch)));
      s += fmt::format("<div class=\"dim\">{}</div>", joined(ss, " \u00b7 "));
    }
    parts.push_back(std::move(s));
  }
  return joined(parts, kSep);
}

std::string render_approvals(std::string_view base, const Task& t) {
  if (t.approvals.empty()) return "<span class=\"dim\">no paste links this repo</span>";
  // The map puts repos in alphabetical order. Within a repo the approvals keep the order of the
  // task's list, which complete() sorted by state.
  std::map<std::string, std::vector<const Approval*>> groups;
  for (const auto& a : t.approvals) groups[a.repo].push_back(&a);
  std::vector<std::string> parts;
  for (const auto& [repo, list] : groups) {
    // A repo that can't be read as a pair is shown and linked as it was written.
    const std::string p = repo_pair(repo).value_or(repo);
    std::size_t pending = 0;
    std::vector<const Approval*> decided;
    // The total takes in every state, so the two counts need not add up to it: one approved, one
    // pending and one rejected give 3 pastes, 1 pending and 1 decided.
    for (const auto* a : list) {
      if (a->state == "pending") ++pending;
      if (a->state == "approved" || a->state == "running" || a->state == "passed" || a->state == "failed")
        decided.push_back(a);
    }
    std::string d = decided.empty() ? "" : fmt::format(" \u00b7 {} decided", decided.size());
    std::string rows;
    // Two decided items at most. Approved and running ones sort ahead of passed and failed, so
    // they take these places first.
    for (std::size_t i = 0; i < decided.size() && i < 2; ++i)
      rows += fmt::format("<div>{}-<a href=\"{}/paste/{}\">{}</a></div>", badge(decided[i]->state), base,
                          esc(url_encode(decided[i]->id)), esc(decided[i]->state));
    parts.push_back(fmt::format(
        "<div>{} paste(s) link <a href=\"{}/priority?repo={}\">{}</a></div><div class=\"dim\">{} pending{}</div>{}",
        list.size(), base, url_encode(p), esc(p), pending, d, rows));
  }
  return joined(parts, kSep);
}

// Assembles the page from top to bottom in one string. The counters describe all the tasks that
// passed the filter, while the table holds only those left after the limit.
std::string render_page(std::string_view base, const View& v) {
  // Links add their own slash, so "/app/" is cut to "/app" to avoid "/app//browse". A base of "/"
  // becomes empty, and the links then start at the root.
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // The prefix is a setting, not markup: escaped like any attribute text.
  const std::string b = esc(trimmed);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">\n<title>Task chain \u2014 task \u2192 logs "
      "\u2192 git \u2192 PR \u2192 approval</title>\n<style>\n";
  // Doubled braces are how fmt writes a literal brace; the pair in the middle takes the
  // declarations.
  for (const auto& [sel, decl] : kStyles) out += fmt::format("{}{{{}}}\n", sel, decl);
  out += "</style></head><body>\n";
  out += fmt::format(
      "<div class=\"nav\"><a href=\"{0}/\">\U0001F3E0 Home</a> <a href=\"{0}/browse\">\U0001F4DA Browse</a> <a "
      "href=\"{0}/priority\">\U0001F6A6 Priority</a> <a href=\"{0}/cids\">\U0001F517 CID refs</a> <a "
      "href=\"{0}/api/tasks\">JSON</a></div>\n",
      b);
  out +=
      "<h1>Task chain</h1>\n<div class=\"chain\"><b>task</b> \u2192 chat / capture logs \u2192 <b>worktree "
      "branch</b> \u2192 pull request \u2192 <b>approval</b> \u00b7 every join is a file read: task docs, "
      "<code>context/sessions.json</code>, <code>.git/HEAD</code>, <code>context/*.prs.txt</code>, the priority "
      "journal</div>\n";
  const Counts& c = v.counts;
  out += fmt::format(
      "<div class=\"dim\">{} tasks \u00b7 {} name a worktree \u00b7 {} appear in a capture \u00b7 {} cite a PR "
      "\u00b7 {} open approval(s) \u00b7 {} unclaimed worktree(s) \u00b7 read {} and {} at {}</div>\n",
      c.tasks, c.with_git, c.with_logs, c.with_prs, c.pending_approvals, c.unclaimed, esc(v.tasks_dir),
      esc(v.capture_dir), esc(v.scanned_at));
  std::string more = c.matched < c.tasks
                         ? fmt::format(" \u2014 <a href=\"?q={}&limit={}\">show more</a>", url_encode(v.q), v.limit * 2)
                         : "";
  // Reads "80 of 200 tasks" when the limit left rows out; both numbers are taken after the filter.
  std::string shown = fmt::format("{} of {} tasks{}", c.matched, c.tasks, more);
  // The hidden field sends the current limit along with a new filter text, which would otherwise
  // fall back to the default.
  out += fmt::format(
      "<form method=\"get\"><input name=\"q\" value=\"{}\" placeholder=\"filter slug, status, branch, path\" "
      "size=\"40\"> <input type=\"hidden\" name=\"limit\" value=\"{}\"> <button type=\"submit\">filter</button> "
      "<span class=\"dim\">{}</span></form>\n",
      esc(v.q), v.limit, shown);
  out +=
      "<table>\n<tr><th style=\"width:22%\">task</th><th style=\"width:20%\">worktree / branch</th><th "
      "style=\"width:16%\">pull request</th><th style=\"width:24%\">logs</th><th "
      "style=\"width:14%\">approval</th></tr>\n";
  std::vector<std::string> rows;
  for (const auto& t : v.tasks) rows.push_back(task_row(b, t));
  out += joined(rows, "\n");
  out += "\n</table>\n";
  // Added after the task table is closed, because the section brings its own heading and table.
  out += unclaimed_section(v);
  out += "\n</body></html>";
  return out;
}

}  // namespace quillory::surface
