/*
 * Writes a graph as Markdown and stores it in the priority state directory. plan makes the text
 * from the graph alone and touches no file; write_plan creates the directory, names the file
 * through plan_file and writes the text. A failure on that path goes to warn_write and comes back
 * as an empty optional, so callers need not handle exceptions for it. graph_json carries the same
 * text inside the JSON form.
 */
#include "server/desk/xref_plan.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/surface.hpp"

namespace quillory::xref {

namespace {

// Joins the first max results of f with ", " and leaves no mark for entries beyond max; f is not
// called for those.
template <class T, class F>
std::string joined(const std::vector<T>& xs, std::size_t max, F f) {
  std::string out;
  for (std::size_t i = 0; i < xs.size() && i < max; ++i) {
    if (i) out += ", ";
    out += f(xs[i]);
  }
  return out;
}

std::string with_source(const Ref& r) { return r.id + " (" + r.source + ")"; }

}  // namespace

std::string plan(const Graph& g) {
  const Counts& c = g.counts;
  const std::string matching = g.project.empty() ? "" : " matching `" + g.project + "`";
  std::string out = "# Plan — " + std::to_string(c.tasks) + " task(s)" + matching + "\n\n";
  out += "Built " + g.scanned_at + " from `" + g.spool + "` — " + std::to_string(c.posts) + " posts, " +
         std::to_string(c.repos) + " repos, " + std::to_string(c.prs) + " pull requests, " +
         std::to_string(c.commits) + " commits, " + std::to_string(c.branches) + " worktree branches, " +
         std::to_string(c.cids) + " CIDs, " + std::to_string(c.chats) + " chats.\n\n";
  // The largest size_t, so the cut in joined never takes effect for lists passed with it.
  const std::size_t all = static_cast<std::size_t>(-1);
  std::string previous;
  for (const auto& r : g.tasks) {
    // A heading is written whenever the priority differs from the row before, so the grouping
    // relies on the order of g.tasks: P1, P1, P2 gives two headings, but P1, P2, P1 would give
    // three.
    if (r.priority != previous) {
      out += "\n## " + (qy::text::trim(r.priority).empty() ? std::string("unprioritised") : r.priority) + "\n\n";
      previous = r.priority;
    }
    const std::string_view title = qy::text::trim(r.title);
    out += "### `" + r.slug + "` — " + (title.empty() ? std::string("(untitled)") : std::string(title)) + "\n\n";
    out += "- **next:** " + r.next + "\n";
    std::vector<std::string> state;
    if (!r.status.empty()) state.push_back("status " + r.status);
    if (!r.opened.empty()) state.push_back("opened " + r.opened);
    // The post count is added even when it is zero, so the state line is never blank when status
    // and opening date are both empty.
    state.push_back(std::to_string(r.posts.size()) + " post(s)");
    out += "- **state:** " + qy::text::join(state, " · ") + "\n";
    if (!r.repos.empty()) out += "- **repos:** " + joined(r.repos, all, [](const std::string& s) { return s; }) + "\n";
    if (!r.prs.empty()) out += "- **pull requests:** " + joined(r.prs, all, with_source) + "\n";
    if (!r.commits.empty()) out += "- **commits:** " + joined(r.commits, 6, with_source) + "\n";
    if (!r.branches.empty()) out += "- **worktree branches:** " + joined(r.branches, 6, with_source) + "\n";
    if (!r.cids.empty())
      out += "- **CIDs:** " +
             joined(r.cids, 5, [](const Cid& x) { return x.cid + " " + (x.kind == "record" ? "(record)" : ""); }) +
             "\n";
    if (!r.chats.empty())
      out += "- **chats:** " +
             joined(r.chats, 5,
                    [](const Chat& x) { return x.branch.empty() ? x.bundle : x.bundle + " (" + x.branch + ")"; }) +
             "\n";
    if (!r.posts.empty())
      out += "- **posts:** " +
             joined(r.posts, 6, [](const task_attachments::Post& p) { return "`" + p.id + "` (" + p.reason + ")"; }) +
             "\n";
    out += "- **doc:** `" + r.file + "`\n\n";
  }
  if (!g.orphans.empty()) {
    const std::string first =
        g.orphans.size() < c.orphans ? ", first " + std::to_string(g.orphans.size()) : std::string();
    out += "\n## Unclaimed references (" + std::to_string(c.orphans) + first +
           ")\n\nPastes cite these and no task doc names them — work nobody has written a task for.\n\n";
    for (const auto& o : g.orphans)
      out += "- **" + o.kind + "** `" + o.id + "` ← " +
             joined(o.posts, all, [](const std::string& p) { return "`" + p + "`"; }) + "\n";
  } else {
    out += "\n## Unclaimed references\n\nEvery reference a paste cites is claimed by a task.\n";
  }
  return out;
}

// The result holds only a-z, 0-9 and "-" between the fixed parts, so a "/" in the project cannot
// turn into a directory. "Web/App 2" gives "xref-plan-web-app-2.md"; inner dashes are not merged,
// and projects that fold alike share a file.
std::string plan_file(std::string_view project) {
  std::string slug;
  for (unsigned char c : project) {
    if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) slug += '-';  // one "-" per character, not per byte
  }
  const auto b = slug.find_first_not_of('-');
  // This return must come before the cut: substr throws when it starts at npos. After it,
  // find_last_not_of is sure to find something.
  if (b == std::string::npos) return "xref-plan.md";
  slug = slug.substr(b, slug.find_last_not_of('-') - b + 1);
  return "xref-plan-" + slug + ".md";
}

void warn_write(const std::string& path, const std::string& error) {
  static const qy::log::Logger log{"quillory::xref"};
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto before = last.load();
  // The minimum stands for "nothing logged yet" and is tested first, because subtracting it from
  // now would overflow. With a warning at second 100, one at 159 is dropped and one at 160 passes.
  // The limit is shared by all paths.
  if (before != std::numeric_limits<std::int64_t>::min() && now - before < 60) return;
  // When several threads get here with the same old value, one exchange succeeds and the others
  // return without logging.
  if (!last.compare_exchange_strong(before, now)) return;
  log.warn("cannot write {}: {}", path, error);
}

std::optional<std::string> write_plan(const Graph& g, const std::string& spool) {
  const std::filesystem::path dir = priority::state_dir(spool);
  if (auto made = qy::fs::make_dirs(dir, 0777); !made) {
    warn_write(dir.string(), made.error());
    return std::nullopt;
  }
  // The name depends on the project and not on q, so a graph filtered by q alone would replace the
  // unfiltered plan.
  const std::filesystem::path path = dir / plan_file(g.project);
  if (auto w = qy::fs::write_atomic(path, plan(g), {.mode = 0644, .durable = false}); !w) {
    warn_write(path.string(), w.error());
    return std::nullopt;
  }
  return surface::display(path);
}

nlohmann::json graph_json(const Graph& g) {
  nlohmann::json v = graph_value(g);
  v["plan"] = plan(g);
  return v;
}

}  // namespace quillory::xref
