// The cross-reference graph: one row per agent task with the posts, pull
// requests, commits, branches, content identifiers and captures that concern
// it and a next action in words, the references only unattached posts cite
// (orphans), and the counters. Built by xref::build (xref_build.hpp); read
// by the plan, the page, the JSON route and the request desk.
//
// The JSON form is a generic value whose objects keep their members sorted
// by name, whatever the declaration order here; no member is left out, a
// post without a stored CID has "cid": null. Plain values; safe from any
// thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/work/links.hpp"
#include "server/work/record_readers.hpp"

namespace quillory::xref {

struct Ref {
  std::string id;    // "repo#n", "repo@sha" (or the bare sha), "path@branch"
  std::string kind;  // pull, commit or branch
  std::string repo;  // "owner/repo"; a branch's checkout directory
  std::string reference;
  std::string source;  // labels met, ", "-joined in first-seen order
  // "#42" for a number, the id for an empty reference, else the reference.
  std::string reference_title() const;
};

struct Cid {
  std::string cid;
  std::string kind;  // the link's kind, or "record" for a post's own CID
  std::string post;  // "" when the task document names it
};

struct Chat {
  std::string bundle;
  std::string branch;
  std::string agent;
  std::string via;  // capture bundle, run recording, post names the bundle
};

struct Orphan {
  std::string kind;  // pull, commit, repo or cid
  std::string id;
  std::vector<std::string> posts;  // first three, in the order met
};

struct Row {
  std::string slug, title, priority, status, opened, file;
  std::vector<std::string> repos;  // ascending
  std::vector<Ref> prs;
  std::vector<Ref> commits;
  std::vector<Ref> branches;
  std::vector<Cid> cids;
  std::vector<Chat> chats;
  std::vector<task_attachments::Post> posts;  // descending by id
  std::uint64_t post_count = 0;
  std::string next;
};

struct Counts {
  std::uint64_t tasks = 0, matched = 0, posts = 0, repos = 0, prs = 0, commits = 0, branches = 0, cids = 0,
                chats = 0, with_posts = 0, with_prs = 0, orphans = 0;
};

struct Graph {
  std::string scanned_at;
  std::string spool;
  std::string q;
  std::string project;  // trimmed, ASCII-lower-cased
  Counts counts;
  std::vector<Row> tasks;
  std::vector<Orphan> orphans;  // at most 40
  std::string plan_path;
};

// What one task claims (never serialised).
struct Claim {
  std::string text;  // its document
  priority::Links links;
  std::set<std::string> repos;
  std::set<std::string> pulls;  // "repo#n"
};

nlohmann::json graph_value(const Graph& g);
nlohmann::json row_value(const Row& r);

}  // namespace quillory::xref
