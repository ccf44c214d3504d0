/*
 * Builds the Markdown text of the queue report from one snapshot. render collects headings,
 * sentences and table rows in a list, in page order, and joins them with line breaks at the end.
 * Helpers from the listing header pick the rows for the six sections; sorting moves only pointers
 * to rows, so the snapshot itself stays as it was. Text that comes from a repository passes
 * through cell before it enters a table, directly or by way of ten, first_four and stderr_cell.
 */
#include "queravel/queue/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "queravel/base/cut.hpp"
#include "queravel/queue/listing.hpp"

namespace queravel::queue {

namespace {

// Stands for a value that is not known, so that it can't be read as a real 0: a missing ahead
// count prints this dash, a count of 0 prints 0.
constexpr std::string_view kDash = "\u2014";

// Keeps the date of a timestamp: "2026-11-24T10:00:00Z" becomes "2026-11-24".
std::string ten(const std::string& s) { return cell(first_chars(s, 10)); }

// Shows the first four refs in the order given; a fifth is left out without a mark. Each ref is
// cleaned on its own before the join.
std::string first_four(const std::vector<std::string>& refs) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < refs.size() && i < 4; ++i) shown.push_back(cell(refs[i]));
  return qy::text::join(shown, ", ");
}

// The stderr column sits in a code span: a backtick would close it early.
std::string stderr_cell(std::string_view s) {
  // Cleaning comes before the cut, so a "\r\n" pair uses up one of the 110 places and not two. The
  // backtick swap below is one for one and leaves the length alone.
  std::string c = first_chars(cell(s), 110);
  std::replace(c.begin(), c.end(), '`', '\'');
  return c;
}

}  // namespace

// Works byte by byte, which is fine for UTF-8: no byte of a multi-byte character equals "|", "\r"
// or "\n". The result is never longer than the input, so the one reserve is enough.
std::string cell(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '|') {
      out += '/';
    } else if (c == '\r') {
      out += ' ';
      // Takes the "\n" of a "\r\n" pair along, so "a\r\nb" gives "a b" while "a\n\nb" gives two
      // blanks. The bounds test comes first because "\r" may be the last byte.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string render(const Snapshot& s) {
  // Each entry is a line or a small block. The join puts one line break between entries, so an
  // entry that ends in its own "\n" is followed by an empty line. Table rows must not end in one,
  // since an empty line would end the table.
  std::vector<std::string> el;
  el.push_back("# MCP + Rust repo update queue\n");
  el.push_back(fmt::format("Generated {} by the `queravel` YEB plugin ({}). Selection: {} in `{}`.\n",
                           s.date, s.fetched ? "mirrors fetched" : "no fetch", s.selection, s.org));
  el.push_back(fmt::format(
      "Re-run the same verb to refresh; the snapshot is `data/repo-watch/{}.json`.\n", s.date));

  el.push_back("## Counts\n");
  // A Markdown table needs a header row, so this one has empty header cells.
  el.push_back("| | |\n|---|---|");
  const auto& c = s.counts;
  // The order here is the order on the page. The referenced count is not in this table;
  // counts_json reports it when it is not 0.
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"selected", c.selected},
      {"local mirror", c.local_mirror},
      {"no mirror", c.no_mirror},
      {"forks", c.forks},
      {"repos with prs", c.repos_with_prs},
      {"open prs", c.open_prs},
      {"behind upstream", c.behind_upstream},
      {"head moved", c.head_moved},
      {"fetch failed", c.fetch_failed},
      {"recent forks", c.recent_forks},
  };
  for (const auto& [label, n] : counts) el.push_back(fmt::format("| {} | {} |", label, n));
  // An empty entry after the last row becomes the blank line that closes the table.
  el.emplace_back();

  // 1. Open pull requests, most first.
  el.push_back("## 1. Open PRs to process\n");
  auto prs = with_open_prs(s.repos);
  // A stable sort keeps rows with equal counts in the order they came in, so the output does not
  // vary. The comparison reads open_prs without a test and so relies on with_open_prs returning
  // only rows that have it set.
  std::stable_sort(prs.begin(), prs.end(),
                   [](const Row* a, const Row* b) { return *a->open_prs > *b->open_prs; });
  if (prs.empty()) {
    el.push_back("None.\n");
  } else {
    el.push_back("| repo | open | newest | updated |\n|---|---|---|---|");
    for (const Row* r : prs) {
      // A row may have a count but no listed pull requests; it then prints "#?" with an empty
      // title and date.
      std::string number = "?", title, updated;
      if (!r->pr_list.empty()) {
        // The "newest" column takes the front of pr_list as it stands, so the order of that list
        // decides what is shown.
        const auto& p = r->pr_list.front();
        number = std::to_string(p.number);
        title = cell(p.title);
        updated = ten(p.updated_at);
      }
      el.push_back(fmt::format("| {} | {} | #{} {} | {} |", cell(r->repo), *r->open_prs, number,
                               title, updated));
    }
  }
  el.emplace_back();

  // 2. Forks behind their parent, furthest first.
  el.push_back("## 2. Forks behind their parent\n");
  auto behind = behind_parent(s.repos);
  // Needs both upstream and behind_by to be set on the rows that behind_parent returns.
  std::stable_sort(behind.begin(), behind.end(), [](const Row* a, const Row* b) {
    return *a->upstream->behind_by > *b->upstream->behind_by;
  });
  if (behind.empty()) {
    el.push_back("None.\n");
  } else {
    el.push_back("| fork | behind | ahead | parent | mirror |\n|---|---|---|---|---|");
    for (const Row* r : behind) {
      const auto& u = *r->upstream;
      // ahead_by and parent may be missing although behind_by is set: the first then prints the
      // dash, the second an empty cell.
      el.push_back(fmt::format("| {} | {} | {} | {} | {} |", cell(r->repo), *u.behind_by,
                               u.ahead_by ? std::to_string(*u.ahead_by) : std::string(kDash),
                               u.parent ? cell(*u.parent) : std::string(),
                               r->mirror ? "yes" : "**no**"));
    }
  }
  el.emplace_back();

  // 3. Mirrors that moved.
  el.push_back("## 3. Mirrors that moved on this fetch\n");
  auto mv = moved(s.repos);
  if (mv.empty()) {
    el.push_back("None \u2014 every mirror already had what upstream had.\n");
  } else {
    el.push_back("| repo | commits added | new refs |\n|---|---|---|");
    for (const Row* r : mv) {
      // The dash covers a row without head_moved as well as a move without a commit count.
      const std::string commits = r->head_moved && r->head_moved->commits
                                      ? std::to_string(*r->head_moved->commits)
                                      : std::string(kDash);
      const std::string refs = r->new_refs.empty() ? std::string(kDash) : first_four(r->new_refs);
      el.push_back(fmt::format("| {} | {} | {} |", cell(r->repo), commits, refs));
    }
  }
  el.emplace_back();

  // 4. Selected but not mirrored here.
  el.push_back("## 4. Selected but never pulled in\n");
  el.push_back(fmt::format(
      "No local mirror under `/mnt/data1/git/{}/{}/`; these are clone candidates, not updates.\n",
      kForgeHostDir, s.org));
  auto none = without_mirror(s.repos);
  // An empty list adds nothing here, not even "None."; the sentence above stands alone.
  if (!none.empty()) {
    el.push_back("| repo | language | pushed |\n|---|---|---|");
    // At most 60 rows are printed. With 75 repositories the table has 60 rows and a last line "15
    // more"; with exactly 60 there is no such line.
    for (std::size_t i = 0; i < none.size() && i < 60; ++i) {
      const Row* r = none[i];
      el.push_back(fmt::format("| {} | {} | {} |", cell(r->repo),
                               r->language ? cell(*r->language) : std::string(kDash),
                               r->pushed_at ? ten(*r->pushed_at) : std::string()));
    }
    if (none.size() > 60) el.push_back(fmt::format("| *{} more* | | |", none.size() - 60));
  }
  el.emplace_back();

  // 5. Fetch failures.
  el.push_back("## 5. Fetch failures\n");
  auto failed = fetch_failed(s.repos);
  if (failed.empty()) {
    el.push_back("None.\n");
  } else {
    el.push_back("| repo | rc | stderr |\n|---|---|---|");
    // Reads fetch without a test, so fetch_failed must return only rows that hold a fetch record.
    for (const Row* r : failed)
      el.push_back(fmt::format("| {} | {} | `{}` |", cell(r->repo), r->fetch->rc,
                               stderr_cell(r->fetch->stderr)));
  }
  el.emplace_back();

  // 6. Recent forks of ours (the same 14-day window the fork facts use).
  el.push_back(fmt::format("## 6. Forks of ours created in the last {} days\n", 14));
  auto pairs = fork_pairs(s.repos);
  if (pairs.empty()) {
    el.push_back("None.\n");
  } else {
    el.push_back("| ours | fork | created |\n|---|---|---|");
    // Each pair fills one row, so a repository paired with two forks appears twice.
    for (const auto& [r, f] : pairs)
      el.push_back(fmt::format("| {} | {} | {} |", cell(r->repo), cell(f->full_name),
                               ten(f->created_at)));
  }
  el.emplace_back();

  el.push_back("## What a row means\n");
  el.push_back(
      "- **PR** \u2014 someone (probably us) has work open on that repo; review/merge is the "
      "action.");
  el.push_back(
      "- **behind** \u2014 the fork's default branch lacks commits its parent has; the action is "
      "a rebase or merge, measured, not assumed.");
  el.push_back(
      "- **moved** \u2014 `git fetch` actually advanced a ref this run, so the mirror now differs "
      "from what the last run saw.");
  el.push_back(
      "- **no mirror** \u2014 the repo is selected but absent locally; clone it before it can be "
      "an update.");

  std::string out = qy::text::join(el, "\n");
  // The join puts nothing after its last entry, so the final line break is added here.
  out += '\n';
  return out;
}

}  // namespace queravel::queue
