/*
 * Turns the graph records into JSON. graph_value is the outer call: it copies the counts, then
 * passes the tasks through row_value and the orphans through a small lambda, with list building
 * the arrays. Ref::reference_title stands apart and gives the short label of a reference for
 * display.
 */
#include "server/desk/xref_records.hpp"

#include <algorithm>

namespace quillory::xref {

namespace {

using nlohmann::json;

json ref_value(const Ref& r) {
  return json{{"id", r.id}, {"kind", r.kind}, {"repo", r.repo}, {"reference", r.reference}, {"source", r.source}};
}

// Starting from json::array() makes an empty vector "[]"; a default json would stay null without a
// push_back.
template <class T, class F>
json list(const std::vector<T>& xs, F f) {
  json a = json::array();
  for (const auto& x : xs) a.push_back(f(x));
  return a;
}

json post_value(const task_attachments::Post& p) {
  json v{{"id", p.id}, {"title", p.title}, {"reason", p.reason}};
  // The key is present in both cases, as null when the post has no CID.
  v["cid"] = p.cid ? json(*p.cid) : json(nullptr);
  return v;
}

}  // namespace

std::string Ref::reference_title() const {
  // Must come before the digit test, since all_of is true for an empty string and would give a
  // bare "#". "12" becomes "#12", while "a1b2c3" stays as it is.
  if (reference.empty()) return id;
  if (std::all_of(reference.begin(), reference.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "#" + reference;
  return reference;
}

json row_value(const Row& r) {
  json v = json::object();
  v["slug"] = r.slug;
  v["title"] = r.title;
  v["priority"] = r.priority;
  v["status"] = r.status;
  v["opened"] = r.opened;
  v["file"] = r.file;
  v["repos"] = list(r.repos, [](const std::string& s) { return json(s); });
  v["prs"] = list(r.prs, ref_value);
  v["commits"] = list(r.commits, ref_value);
  v["branches"] = list(r.branches, ref_value);
  v["cids"] = list(r.cids, [](const Cid& c) { return json{{"cid", c.cid}, {"kind", c.kind}, {"post", c.post}}; });
  v["chats"] = list(r.chats, [](const Chat& c) {
    return json{{"bundle", c.bundle}, {"branch", c.branch}, {"agent", c.agent}, {"via", c.via}};
  });
  v["posts"] = list(r.posts, post_value);
  v["post_count"] = r.post_count;
  v["next"] = r.next;
  return v;
}

json graph_value(const Graph& g) {
  const Counts& c = g.counts;
  // The counts are taken as stored, not from the arrays below, so "orphans" can exceed the length
  // of the orphan list, which is cut.
  json counts{{"tasks", c.tasks},       {"matched", c.matched},   {"posts", c.posts},
              {"repos", c.repos},       {"prs", c.prs},           {"commits", c.commits},
              {"branches", c.branches}, {"cids", c.cids},         {"chats", c.chats},
              {"with_posts", c.with_posts}, {"with_prs", c.with_prs}, {"orphans", c.orphans}};
  json v = json::object();
  v["scanned_at"] = g.scanned_at;
  v["spool"] = g.spool;
  v["q"] = g.q;
  v["project"] = g.project;
  v["counts"] = std::move(counts);
  v["tasks"] = list(g.tasks, row_value);
  v["orphans"] = list(g.orphans, [](const Orphan& o) {
    json posts = json::array();
    for (const auto& p : o.posts) posts.push_back(p);
    return json{{"kind", o.kind}, {"id", o.id}, {"posts", std::move(posts)}};
  });
  v["plan_path"] = g.plan_path;
  return v;
}

}  // namespace quillory::xref
