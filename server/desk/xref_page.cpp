/*
 * Renders a graph as one HTML page by appending strings. render_page writes the head with the
 * counts, then one table row per task through row_html, then the table of unclaimed references.
 * The cell functions share one pattern: a dash or "none" for an empty list, the first few entries,
 * and for refs, CIDs, chats and posts a "+k" for the rest. Text is escaped at the point where it
 * joins the markup, so the graph's own strings must arrive raw.
 */
#include "server/desk/xref_page.hpp"

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/work/github.hpp"
#include "server/work/priority_page.hpp"

namespace quillory::xref {

namespace {

using priority::html_escape;

constexpr std::string_view kNone = R"(<span class="none">—</span>)";

// k is the number of entries left out; callers check that it is above zero, as "+0" would be
// printed like any other number.
std::string more(std::size_t k) { return R"(<span class="none">+)" + std::to_string(k) + "</span>"; }

// Escapes its argument and ends with a space, which separates one entry of a cell from the next.
std::string src(std::string_view s) { return R"(<span class="src">)" + html_escape(s) + "</span> "; }

constexpr std::string_view kStyle = R"(body { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; margin: 0; padding: 20px; background: #0a0a0a; color: #0f0; }
h1, h2 { color: #0ff; border-bottom: 1px solid #0ff; padding-bottom: 8px; }
h2 { margin-top: 32px; }
a { color: #0ff; }
table { border-collapse: collapse; width: 100%; font-size: .85em; }
th { text-align: left; padding: 6px; border-bottom: 1px solid #063; color: #5ff; }
td { padding: 6px; border-bottom: 1px dotted #123; vertical-align: top; }
td.links { max-width: 320px; line-height: 1.6; }
.slug { color: #5a5; font-size: .85em; word-break: break-all; }
.chips { margin: 4px 0; }
.chip { display: inline-block; padding: 1px 7px; margin-right: 4px; background: #032; border: 1px solid #0a5; border-radius: 10px; font-size: .75em; }
.src { color: #6a6; font-size: .75em; margin-right: 6px; }
.none { color: #444; }
.next { color: #9f9; font-size: .85em; margin-top: 4px; }
.chat { color: #ff0; font-size: .85em; }
.empty { text-align: center; color: #6a6; padding: 40px; }
.head { color: #5a5; font-size: .85em; }
)";

// Shows three links at most and adds no "+k": five repositories give three links and nothing more.
std::string repos_html(const std::vector<std::string>& repos) {
  if (repos.empty()) return std::string(kNone);
  std::string out;
  for (std::size_t i = 0; i < repos.size() && i < 3; ++i) {
    const std::string r = html_escape(repos[i]);
    out += "<a href=\"" + html_escape(github::kWebBase) + "/" + r + "\" target=\"_blank\">" + r + "</a> ";
  }
  return out;
}

// b must already be escaped, because it goes into the attribute as it stands. The id and the label
// are taken raw and escaped here, so a caller that escaped them first would show entities as text.
std::string paste_link(const std::string& b, std::string_view id, std::string_view label) {
  return "<a href=\"" + b + "/paste/" + html_escape(urlencode(id)) + "\">" + html_escape(label) + "</a>";
}

std::string row_html(const std::string& b, const Row& r) {
  // The encoded slug needs no html_escape: percent-encoding leaves only letters, digits, "-", ".",
  // "_", "~" and "%", none of which is special in an attribute. A title of blanks alone falls back
  // to the slug, so the link keeps a visible text.
  std::string out = "<tr><td><a href=\"" + b + "/tasks?q=" + urlencode(r.slug) + "\">" +
                    html_escape(qy::text::trim(r.title).empty() ? r.slug : r.title) + "</a>";
  out += "<div class=\"slug\">" + html_escape(r.slug) + "</div>";
  out += "<div class=\"chips\">" + chip("P", r.priority) + chip("·", r.status) + "</div>";
  out += "<div class=\"next\">→ " + html_escape(r.next) + "</div></td>";
  out += "<td class=\"links\">" + repos_html(r.repos) + "</td>";
  out += "<td class=\"links\">" + refs_html(r.prs, 3, RefLinks::pull) + "</td>";
  out += "<td class=\"links\">" + refs_html(r.commits, 2, RefLinks::commit) + "</td>";
  out += "<td class=\"links\">" + cids_html(r.cids, b) + "</td>";
  out += "<td class=\"links\">" + chats_html(r.chats) + "</td>";
  out += "<td class=\"links\">" + posts_html(r.posts, r.post_count, b) + "</td></tr>\n";
  return out;
}

}  // namespace

std::string urlencode(std::string_view text) { return qy::text::percent_encode(text); }

// Shows the first n references and counts the others: five references with n = 3 give three
// entries and "+2". The check before more() also keeps the unsigned subtraction from wrapping when
// there are fewer than n.
std::string refs_html(const std::vector<Ref>& refs, std::size_t n, RefLinks links) {
  if (refs.empty()) return std::string(kNone);
  std::string out;
  for (std::size_t i = 0; i < refs.size() && i < n; ++i) {
    const Ref& r = refs[i];
    const std::string title = html_escape(r.reference_title());
    // Without a "/" in the repository no web address can be formed, so the reference is shown as
    // plain text with its source.
    if (r.repo.find('/') != std::string::npos) {
      std::string addr(github::kWebBase);
      if (links == RefLinks::pull) {
        addr += "/";
        // The pull address is made from the id alone by replacing "#": "o/r#12" becomes
        // "/o/r/pull/12". An id of another shape would give another path, so this depends on how
        // ids are written.
        for (char c : r.id) {
          if (c == '#') addr += "/pull/";
          else addr += c;
        }
      } else {
        // The commit address takes repo and reference apart, not the id as the pull address does.
        addr += "/" + r.repo + "/commit/" + r.reference;
      }
      // The address is put together raw and escaped once as a whole; escaping its parts earlier
      // would escape them twice.
      out += "<a href=\"" + html_escape(addr) + "\" target=\"_blank\">" + title + "</a>" + src(r.source);
    } else {
      out += "<span>" + title + "</span>" + src(r.source);
    }
  }
  if (refs.size() > n) out += more(refs.size() - n);
  return out;
}

std::string cids_html(const std::vector<Cid>& cids, std::string_view base) {
  if (cids.empty()) return std::string(kNone);
  const std::string b = html_escape(base);
  std::string out;
  for (std::size_t i = 0; i < cids.size() && i < 3; ++i) {
    const Cid& c = cids[i];
    // The link carries the whole CID, while the label is cut to 16 characters to keep the column
    // narrow.
    out += "<a href=\"" + b + "/ipfs/" + html_escape(urlencode(c.cid)) + "\" target=\"_blank\">🧩 " +
           html_escape(qy::text::cut_chars(c.cid, 16)) + "…</a>" + src(c.kind);
  }
  if (cids.size() > 3) out += more(cids.size() - 3);
  return out;
}

std::string chats_html(const std::vector<Chat>& chats) {
  if (chats.empty()) return std::string(kNone);
  std::string out;
  for (std::size_t i = 0; i < chats.size() && i < 3; ++i) {
    const Chat& c = chats[i];
    // via appears only as the tooltip of the bundle name; the branch takes the place that the
    // source has in other cells.
    out += "<span class=\"chat\" title=\"" + html_escape(c.via) + "\">" + html_escape(c.bundle) + "</span>" +
           src(c.branch);
  }
  if (chats.size() > 3) out += more(chats.size() - 3);
  return out;
}

std::string posts_html(const std::vector<task_attachments::Post>& posts, std::uint64_t post_count,
                       std::string_view base) {
  if (posts.empty()) return R"(<span class="none">none</span>)";
  const std::string b = html_escape(base);
  std::string out;
  for (std::size_t i = 0; i < posts.size() && i < 3; ++i) {
    const auto& p = posts[i];
    out += paste_link(b, p.id, qy::text::trim(p.title).empty() ? p.id : p.title) + src(p.reason);
  }
  // The rest is counted from post_count and not from the vector, which may hold fewer: a
  // post_count of 12 gives "+9". With an empty vector the early return wins, whatever post_count
  // says.
  if (post_count > 3) out += more(post_count - 3);
  return out;
}

std::string render_page(std::string_view base, const Graph& g) {
  const std::string b = html_escape(base);
  const Counts& c = g.counts;
  const std::string project = html_escape(g.project);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>Cross reference</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>🧭 Cross reference</h1>\n<div class=\"head\">";
  out += std::to_string(c.tasks) + " task(s)" + (g.project.empty() ? "" : " matching `" + project + "`") + " · " +
         std::to_string(c.posts) + " posts · " + std::to_string(c.repos) + " repos · " + std::to_string(c.prs) +
         " pull requests ·\n";
  out += std::to_string(c.commits) + " commits · " + std::to_string(c.branches) + " branches · " +
         std::to_string(c.cids) + " CIDs · " + std::to_string(c.chats) + " chats ·\n";
  out += std::to_string(c.with_posts) + " tasks with posts · " + std::to_string(c.with_prs) + " with PRs<br>\n";
  out += "built " + html_escape(g.scanned_at) + " · <a href=\"" + b + "/tasks\">tasks</a> ·\n";
  // The raw project is encoded here, not the escaped copy above: "a&b" must become "a%26b", while
  // encoding "a&amp;b" would ask for a different project.
  const std::string plan_query = g.project.empty() ? "" : "?project=" + urlencode(g.project);
  out += "<a href=\"" + b + "/priority\">queue</a> · <a href=\"" + b +
         "/tile/task-attachments\">attachments</a> · <a href=\"" + b + "/xref/plan" + plan_query +
         "\">the plan</a>" +
         (g.project.empty() && g.q.empty() ? " · plan file <code>" + html_escape(g.plan_path) + "</code>" : "") +
         "</div>\n";

  // Rows are gathered before the table is opened, so that an empty graph gets the message instead
  // of a bare header. Each task adds text, so rows is empty only when there are no tasks.
  std::string rows;
  for (const auto& r : g.tasks) rows += row_html(b, r);
  if (!rows.empty()) {
    out += "<table>\n<tr><th>task</th><th>repos</th><th>pull requests</th><th>commits / branches</th>"
           "<th>CIDs</th><th>chats</th><th>posts</th></tr>\n";
    out += rows;
    out += "</table>\n";
  } else {
    out += "<div class=\"empty\">No task matches" + (g.project.empty() ? "" : " `" + project + "`") + ".</div>\n";
  }

  if (!g.orphans.empty()) {
    // c.orphans is the full count and g.orphans the part kept: 45 found with 40 kept reads "(45,
    // first 40)", and with nothing cut just the number.
    const std::string first =
        g.orphans.size() < c.orphans ? ", first " + std::to_string(g.orphans.size()) : std::string();
    out += "<h2>Unclaimed references (" + std::to_string(c.orphans) + first + ")</h2>\n";
    out += "<p class=\"head\">Pastes cite these; no task doc names them.</p>\n";
    out += "<table>\n<tr><th>kind</th><th>reference</th><th>posted by</th></tr>\n";
    for (const auto& o : g.orphans) {
      std::vector<std::string> links;
      // Only the ids of the citing posts are known here, so the id serves as both address and
      // label.
      for (const auto& p : o.posts) links.push_back(paste_link(b, p, p));
      out += "<tr><td>" + html_escape(o.kind) + "</td><td><code>" + html_escape(o.id) + "</code></td><td>" +
             qy::text::join(links, " ") + "</td></tr>\n";
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace quillory::xref
