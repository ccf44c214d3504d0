/*
 * Turns the tasks, posts, bundles and recordings of a spool into one graph of rows, counts and
 * unclaimed references. `gather` collects the inputs and `build_from` works on them, so a caller
 * can supply its own. Rows are made for the full set of tasks before anything is filtered, because
 * citations and orphans depend on all of them; filter, sort, counts and the cut to the limit
 * follow in that order. An unfiltered build also stores a map from posts to tasks.
 */
#include "server/desk/xref_build.hpp"

#include <algorithm>
#include <unordered_map>

#include "lib/fs/fs.hpp"
#include "lib/text/local_time.hpp"
#include "lib/text/text.hpp"
#include "server/desk/xref_plan.hpp"
#include "server/desk/xref_rows.hpp"
#include "server/work/attachment_scan.hpp"
#include "server/work/bundles.hpp"
#include "server/work/priority_queue.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/surface_build.hpp"
#include "server/work/xref_posts.hpp"

namespace quillory::xref {

namespace {

namespace fs = std::filesystem;

// Lowers the field but not the needle, so the needle must arrive in lower case, as `build_from`
// passes it. ASCII letters alone are folded.
bool has(std::string_view field, const std::string& needle) {
  return qy::text::ascii_lower(field).find(needle) != std::string::npos;
}

bool any_has(const std::vector<std::string>& xs, const std::string& needle) {
  return std::any_of(xs.begin(), xs.end(), [&](const std::string& x) { return has(x, needle); });
}

bool any_id_has(const std::vector<Ref>& xs, const std::string& needle) {
  return std::any_of(xs.begin(), xs.end(), [&](const Ref& r) { return has(r.id, needle); });
}

// doc: the text of the row's document, as its claim read it.
bool keep(const Row& r, std::string_view doc, const std::string& query, const std::string& project) {
  // The query looks at four short fields. The project filter below looks wider, at repositories,
  // pulls, commits and the document text, and a row has to pass both.
  if (!query.empty() && !(has(r.slug, query) || has(r.title, query) || has(r.status, query) || has(r.file, query)))
    return false;
  if (project.empty()) return true;
  if (has(r.slug, project) || has(r.title, project) || has(r.status, project) || any_has(r.repos, project) ||
      any_id_has(r.prs, project) || any_id_has(r.commits, project))
    return true;
  return has(doc, project);
}

// Keeps one entry per kind and id, with at most three different posts as examples. A fourth post
// changes nothing, so the size of the list is not the number of posts that cite the reference.
void add_orphan(std::vector<Orphan>& list, std::string kind, std::string id, const std::string& post) {
  for (auto& o : list) {
    if (o.kind != kind || o.id != id) continue;
    if (o.posts.size() < 3 && std::find(o.posts.begin(), o.posts.end(), post) == o.posts.end())
      o.posts.push_back(post);
    return;
  }
  list.push_back({std::move(kind), std::move(id), {post}});
}

int kind_rank(const std::string& k) {
  if (k == "pull") return 0;
  if (k == "commit") return 1;
  if (k == "repo") return 2;
  return 3;
}

// Both files are made again by the next build: no flush on each GET.
constexpr qy::fs::AtomicOptions kDerived{.mode = 0644, .durable = false};

// A post can belong to several rows. `emplace` keeps the first, so the task that sorts highest
// gets the post. A failed write is reported as a warning and the build goes on.
void store_post_map(const std::vector<Row>& rows, const std::string& spool) {
  PostMap map;
  for (const auto& r : rows)
    for (const auto& p : r.posts) map.emplace(p.id, r.slug);
  const fs::path path = posts_path(spool);
  if (auto made = qy::fs::make_dirs(path.parent_path()); !made) return warn_write(path.parent_path().string(), made.error());
  if (auto w = qy::fs::write_atomic(path, write_post_map(map), kDerived); !w) warn_write(path.string(), w.error());
}

}  // namespace

// `attached` must be complete, with the posts of every row, or claimed references would show up
// here. `total` receives the number before the cut.
std::vector<Orphan> orphans_of(const ItemTable& items, const std::set<std::string>& attached, std::uint64_t& total) {
  std::vector<Orphan> list;
  for (const auto& [id, item] : items) {
    if (attached.contains(id)) continue;
    for (const auto& g : item.links.github) {
      if (g.kind == "pull" || g.kind == "commit") {
        // A pull or commit link without a number or hash names nothing to claim, and it is skipped
        // rather than filed under its repository.
        if (!g.reference) continue;
        if (g.kind == "pull") add_orphan(list, "pull", g.repo + "#" + *g.reference, id);
        else add_orphan(list, "commit", g.repo + "@" + *g.reference, id);
      } else {
        add_orphan(list, "repo", g.repo, id);
      }
    }
    for (const auto& i : item.links.ipfs) add_orphan(list, "cid", i.cid, id);
  }
  std::stable_sort(list.begin(), list.end(), [](const Orphan& a, const Orphan& b) {
    const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
    if (ra != rb) return ra < rb;
    // More posts come first, up to the cap of three kept per orphan; beyond that the id decides.
    if (a.posts.size() != b.posts.size()) return a.posts.size() > b.posts.size();
    return a.id < b.id;
  });
  // Taken before the resize, so the count can tell how many orphans the cut list leaves out.
  total = list.size();
  if (list.size() > kMaxOrphans) list.resize(kMaxOrphans);
  return list;
}

Inputs gather(const std::string& spool) {
  Inputs in;
  in.tasks = surface::build(spool, "", 1000).tasks;
  in.items = priority::items(spool);
  in.attachments = task_attachments::view().matched;
  auto caps = surface::scan_bundles(surface::capture_dir());
  in.bundles = std::move(caps.bundles);
  in.recordings = std::move(caps.casts);
  in.catalogue = read_catalogue(fs::path(spool) / "index.jsonl");
  return in;
}

Graph build(const std::string& spool, std::string_view q, std::string_view project, std::uint64_t limit) {
  return build_from(gather(spool), spool, q, project, limit);
}

Graph build_from(const Inputs& in, const std::string& spool, std::string_view q, std::string_view project,
                 std::uint64_t limit, std::chrono::system_clock::time_point now) {
  ItemTable items;
  // With a repeated item id the later one wins; for the attachments below, `emplace` keeps the
  // first entry of a slug.
  for (const auto& it : in.items) items.insert_or_assign(it.id, it);
  std::unordered_map<std::string, std::vector<task_attachments::Post>> attachments;
  for (const auto& tp : in.attachments) attachments.emplace(tp.slug, tp.posts);

  // Claims of all tasks are needed before the first citation is settled. Leaving out filtered
  // tasks here would make a shared repository look unique and attach its posts to the wrong task.
  std::vector<Claim> claims;
  claims.reserve(in.tasks.size());
  for (const auto& t : in.tasks) claims.push_back(claim_of(t));
  const auto citations = cite(claims, items);

  const Tables tables{items, attachments, in.catalogue, in.bundles, in.recordings};
  // Filled by `make_row` as a side effect, row by row, so the orphans can be worked out only after
  // this loop. As no filter has run yet, a narrow view does not turn the posts of hidden tasks
  // into orphans.
  std::set<std::string> attached;
  std::vector<Row> rows;
  rows.reserve(in.tasks.size());
  for (std::size_t i = 0; i < in.tasks.size(); ++i)
    rows.push_back(make_row(in.tasks[i], claims[i], citations[i], tables, attached));

  Graph g;
  g.orphans = orphans_of(items, attached, g.counts.orphans);

  const std::string query = qy::text::ascii_lower(qy::text::trim(q));
  const std::string proj = qy::text::ascii_lower(qy::text::trim(project));
  std::vector<Row> kept;
  // Rows and claims share an index up to this point. Sorting `rows` earlier would pair a row with
  // another task's document.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep(rows[i], claims[i].text, query, proj)) kept.push_back(std::move(rows[i]));
  // The lowest rank comes first, then the latest opening date, then the slug in descending order.
  // A priority without a number ranks 9, after P1 but before P12.
  std::stable_sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) {
    const auto ra = priority_rank(a.priority), rb = priority_rank(b.priority);
    if (ra != rb) return ra < rb;
    if (a.opened != b.opened) return a.opened > b.opened;
    return a.slug > b.slug;
  });

  // Counted before the cut, over distinct ids: with 50 tasks and a limit of 10, `tasks` is 50 and
  // `matched` 10, and a post in two rows counts once.
  Counts& c = g.counts;
  c.tasks = kept.size();
  c.matched = std::min<std::uint64_t>(c.tasks, limit);
  std::set<std::string> posts, repos, prs, commits, branches, cids, chats;
  for (const auto& r : kept) {
    for (const auto& p : r.posts) posts.insert(p.id);
    repos.insert(r.repos.begin(), r.repos.end());
    for (const auto& x : r.prs) prs.insert(x.id);
    for (const auto& x : r.commits) commits.insert(x.id);
    for (const auto& x : r.branches) branches.insert(x.id);
    for (const auto& x : r.cids) cids.insert(x.cid);
    for (const auto& x : r.chats) chats.insert(x.bundle);
    if (r.post_count != 0) ++c.with_posts;
    if (!r.prs.empty()) ++c.with_prs;
  }
  c.posts = posts.size();
  c.repos = repos.size();
  c.prs = prs.size();
  c.commits = commits.size();
  c.branches = branches.size();
  c.cids = cids.size();
  c.chats = chats.size();

  // Must come before the resize and the move below, so that the map covers tasks beyond the limit.
  // A filtered view would store a map with gaps, so it stores none.
  if (query.empty() && proj.empty()) store_post_map(kept, spool);

  g.scanned_at = qy::text::local_stamp(now, "%Y-%m-%d %H:%M:%S");
  if (kept.size() > c.matched) kept.resize(c.matched);
  g.tasks = std::move(kept);
  // Only names the place of the plan; nothing is written here. The lowered project gives the file
  // name, so different capitals lead to the same file.
  g.plan_path = surface::display(fs::path(priority::state_dir(spool)) / plan_file(proj));
  g.spool = spool;
  // The query is kept as it was given, the project as it was compared: trimmed and in lower case.
  g.q = std::string(q);
  g.project = proj;
  return g;
}

}  // namespace quillory::xref
