/*
 * Builds the task surface by joining tasks with checkouts, captures, pull requests and priority
 * items. build collects the inputs from the process's settings and the installed item source, and
 * build_from does the rest on those inputs alone. There, tasks are scanned, completed one by one,
 * sorted and filtered, then counted and finally cut to the limit; the order matters, since the
 * filter looks at joined branches and the counters cover rows the cut removes. The only state kept
 * between calls is the item source, guarded by a mutex.
 */
#include "server/work/surface_build.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/text/local_time.hpp"
#include "lib/text/text.hpp"
#include "server/work/bundles.hpp"
#include "server/work/git_refs.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::surface {
namespace fs = std::filesystem;
namespace {

// A function-local static exists from its first use on, so installing from another file's static
// initialiser works whatever the initialisation order.
std::mutex& items_mu() {
  static std::mutex m;
  return m;
}
// Touch the slot only while holding items_mu(); the function object is not safe to copy while
// another thread assigns it.
PriorityItemsFn& items_slot() {
  static PriorityItemsFn fn;
  return fn;
}

// Lower ranks come first: approved and running, then pending, then every other state, such as
// rejected or passed.
int state_rank(std::string_view s) {
  if (s == "approved" || s == "running") return 0;
  if (s == "pending") return 1;
  return 2;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The priority items with each link's repo pair worked out once.
struct PairedItem {
  // Points into Inputs::items, so it holds only while build_from runs and that vector stays
  // unchanged.
  const ItemRepos* item;
  std::vector<std::optional<std::string>> pairs;
};

// Fills in the joins of one task. The steps depend on each other: the git references give the
// branches, the branches pick sessions and pull requests, and the cited numbers are settled last
// against what was found.
void complete(Task& t, const BundleScan& caps, const std::vector<PairedItem>& items) {
  t.git.clear();
  for (const auto& p : t.paths) t.git.push_back(git_ref(p));

  if (!t.repos.empty()) {
    for (const auto& it : items) {
      for (const auto& pair : it.pairs) {
        // A link from which no repo pair could be read has an empty entry and is passed over.
        if (!pair || !contains(t.repos, *pair)) continue;
        if (std::none_of(t.approvals.begin(), t.approvals.end(), [&](const Approval& a) { return a.id == it.item->id; }))
          t.approvals.push_back(Approval{it.item->id, it.item->state, *pair, false});
        // One approval per item, under its first matching link: an item linking a/b and then c/d,
        // on a task that has both, is listed for a/b only.
        break;
      }
    }
    std::stable_sort(t.approvals.begin(), t.approvals.end(),
                     [](const Approval& a, const Approval& b) { return state_rank(a.state) < state_rank(b.state); });
  }

  std::set<std::string> branches;
  for (const auto& g : t.git)
    if (!g.branch.empty()) branches.insert(g.branch);
  auto on_branch = [&](const std::string& b) { return !b.empty() && branches.contains(b); };

  for (const auto& b : caps.bundles) {
    std::vector<SessionHit> hits;
    // The two lists should run side by side, but the shorter one sets the bound so that neither is
    // read past its end.
    const std::size_t n = std::min(b.paths.size(), b.sessions.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = b.sessions[i];
      // An empty path names no directory: it would seem to hold every claim.
      if (on_branch(s.branch) || (!b.paths[i].empty() && path_claimed(t.paths, b.paths[i]))) hits.push_back(s);
    }
    // Picks up sessions beyond the end of the paths, which the loop above can't reach. With three
    // sessions and two paths, the third can still match by branch. Targets already taken are
    // skipped.
    for (const auto& s : b.sessions) {
      if (!on_branch(s.branch)) continue;
      if (std::any_of(hits.begin(), hits.end(), [&](const SessionHit& h) { return h.target == s.target; })) continue;
      hits.push_back(s);
    }
    if (hits.empty()) continue;
    if (!branches.empty())
      for (const auto& pr : b.prs)
        if (branches.contains(pr.branch) &&
            std::none_of(t.prs.begin(), t.prs.end(), [&](const Pr& q) { return q.number == pr.number; }))
          t.prs.push_back(pr);
    t.logs.push_back(LogHit{b.name, display(b.dir), b.captured_at, std::move(hits), {}});
  }

  for (const auto& c : caps.casts) {
    if (c.slug != t.slug) continue;
    std::string shown = display(c.path);
    // Without any capture the recording gets a log entry of its own, named after the file. Later
    // recordings then find the list filled and join that first entry.
    if (t.logs.empty()) {
      LogHit h;
      h.bundle = c.path.has_filename() ? display(c.path.filename()) : "";
      h.dir = c.path.has_parent_path() ? display(c.path.parent_path()) : "";
      h.casts.push_back(std::move(shown));
      t.logs.push_back(std::move(h));
    } else {
      t.logs.front().casts.push_back(std::move(shown));
    }
  }

  std::vector<std::uint32_t> cited = std::move(t.pr_numbers_only);
  // A moved-from vector has no guaranteed content, so it is cleared before numbers are put back.
  t.pr_numbers_only.clear();
  for (auto n : cited) {
    const Pr* found = nullptr;
    for (const auto& b : caps.bundles) {
      for (const auto& pr : b.prs)
        if (pr.number == n) {
          found = &pr;
          break;
        }
      if (found) break;
    }
    // A cited number takes its details from the first bundle that knows it, whatever the branch;
    // the rest stay bare numbers.
    if (found) t.prs.push_back(*found);
    else t.pr_numbers_only.push_back(n);
  }
  // A pull request found by branch and also cited is in the list twice by now; the first copy
  // stays.
  std::vector<Pr> unique;
  for (auto& pr : t.prs)
    if (std::none_of(unique.begin(), unique.end(), [&](const Pr& q) { return q.number == pr.number; }))
      unique.push_back(std::move(pr));
  t.prs = std::move(unique);
  std::erase_if(t.pr_numbers_only, [&](std::uint32_t n) {
    return std::any_of(t.prs.begin(), t.prs.end(), [&](const Pr& q) { return q.number == n; });
  });
  std::stable_sort(t.prs.begin(), t.prs.end(), [](const Pr& a, const Pr& b) { return a.number > b.number; });
}

// The needle must already be in lower case. Branches are searched too, so complete() has to run
// first.
bool passes(const Task& t, const std::string& needle) {
  if (needle.empty()) return true;
  auto has = [&](std::string_view s) { return qy::text::ascii_lower(s).find(needle) != std::string::npos; };
  if (has(t.slug) || has(t.title) || has(t.status)) return true;
  for (const auto& g : t.git)
    if (has(g.branch)) return true;
  for (const auto& p : t.paths)
    if (has(p)) return true;
  return false;
}

}  // namespace

void install_priority_items(PriorityItemsFn fn) {
  std::lock_guard lock(items_mu());
  items_slot() = std::move(fn);
}

std::uint8_t priority_rank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  if (i == text.size()) return 9;
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Only the first run counts: "P1.5" gives 1. A run such as 300 doesn't fit eight bits and falls
  // back to 9.
  auto n = qy::text::parse_unsigned<std::uint8_t>(text.substr(i, end - i));
  return n ? *n : 9;
}

std::uint64_t limit_param(std::optional<std::uint64_t> n) {
  if (!n || *n == 0 || *n > 500) return 80;
  return *n;
}

View build_from(const Inputs& in, std::string_view q, std::uint64_t limit, std::chrono::system_clock::time_point now) {
  std::vector<Task> tasks;
  // Roots are read in the order given, and the first task with a slug hides later ones of the same
  // slug.
  for (const auto& dir : in.tasks_dirs)
    for (auto& t : scan_tasks(dir))
      if (std::none_of(tasks.begin(), tasks.end(), [&](const Task& o) { return o.slug == t.slug; }))
        tasks.push_back(std::move(t));
  const BundleScan caps = scan_bundles(in.capture_dir);
  std::vector<PairedItem> items;
  items.reserve(in.items.size());
  for (const auto& it : in.items) {
    PairedItem p{&it, {}};
    for (const auto& r : it.github_repos) p.pairs.push_back(repo_pair(r));
    items.push_back(std::move(p));
  }
  for (auto& t : tasks) complete(t, caps, items);

  // Low priority numbers first, then the latest opened, then the slug in descending order. The
  // opened value is compared as text, which follows time only for forms like 2024-05-01.
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    const auto ra = priority_rank(a.priority), rb = priority_rank(b.priority);
    if (ra != rb) return ra < rb;
    if (a.opened != b.opened) return a.opened > b.opened;
    return a.slug > b.slug;
  });

  // Collected before the filter, which moves tasks away. A worktree claimed by a task the filter
  // drops is therefore still not reported as unclaimed.
  std::vector<std::string> claimed;
  for (const auto& t : tasks) claimed.insert(claimed.end(), t.paths.begin(), t.paths.end());

  const std::string needle = qy::text::ascii_lower(qy::text::trim(q));
  std::vector<Task> kept;
  for (auto& t : tasks)
    if (passes(t, needle)) kept.push_back(std::move(t));

  std::vector<Unclaimed> unclaimed;
  for (const auto& b : caps.bundles) {
    for (std::size_t i = 0; i < b.paths.size(); ++i) {
      const std::string& path = b.paths[i];
      if (path.empty() || path_claimed(claimed, path)) continue;
      const std::string branch = i < b.sessions.size() ? b.sessions[i].branch : "";
      auto it = std::find_if(unclaimed.begin(), unclaimed.end(),
                             [&](const Unclaimed& u) { return u.path == path && u.branch == branch; });
      // One entry per path and branch, which gathers the names of the bundles that saw it, each
      // once.
      if (it == unclaimed.end()) unclaimed.push_back(Unclaimed{path, branch, {b.name}});
      else if (!contains(it->bundles, b.name)) it->bundles.push_back(b.name);
    }
  }
  std::stable_sort(unclaimed.begin(), unclaimed.end(),
                   [](const Unclaimed& a, const Unclaimed& b) { return a.bundles.size() > b.bundles.size(); });

  View v;
  Counts& c = v.counts;
  // With 200 tasks past the filter and a limit of 80, tasks is 200 and matched is 80.
  c.tasks = kept.size();
  c.matched = std::min<std::uint64_t>(limit, kept.size());
  std::set<std::string> seen;
  for (const auto& t : kept) {
    if (!t.git.empty()) ++c.with_git;
    if (!t.logs.empty()) ++c.with_logs;
    if (!t.prs.empty() || !t.pr_numbers_only.empty()) ++c.with_prs;
    for (const auto& a : t.approvals) {
      // An item linked to several tasks is counted once.
      if (!seen.insert(a.id).second) continue;
      if (a.state == "approved" || a.state == "pending" || a.state == "running") ++c.pending_approvals;
    }
  }
  c.unclaimed = unclaimed.size();

  v.scanned_at = qy::text::local_stamp(now, "%Y-%m-%d %H:%M:%S");
  std::vector<std::string> dirs;
  for (const auto& d : in.tasks_dirs) dirs.push_back(display(d));
  v.tasks_dir = qy::text::join(dirs, ", ");
  v.capture_dir = display(in.capture_dir);
  v.q = std::string(q);
  v.limit = limit;
  if (kept.size() > c.matched) kept.resize(c.matched);
  v.tasks = std::move(kept);
  v.unclaimed = std::move(unclaimed);
  return v;
}

View build(const fs::path& spool, std::string_view q, std::uint64_t limit) {
  Inputs in;
  in.tasks_dirs = tasks_dirs();
  in.capture_dir = capture_dir();
  PriorityItemsFn fn;
  {
    // The function is copied under the lock and called after it is released, so a slow read of the
    // spool doesn't hold up other threads.
    std::lock_guard lock(items_mu());
    fn = items_slot();
  }
  if (fn) in.items = fn(spool);
  return build_from(in, q, limit);
}

}  // namespace quillory::surface
