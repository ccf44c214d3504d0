/*
 * Turns a task record, its claim, its citations and the shared lookup tables into one finished
 * row. make_row gathers the posts first, because a later pass walks them for links, stored CIDs
 * and bundle names. Evidence goes through add_ref, add_cid and add_chat, which decide what counts
 * as a duplicate. Sorting follows the gathering, and next_action comes last since it reads the
 * finished lists and quotes their front entries. The only caller state changed is `attached`,
 * which gains the id of each post in the row.
 */
#include "server/desk/xref_rows.hpp"

#include <algorithm>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::xref {

namespace {

// Splits a joined source back into its labels: "doc, post" gives "doc" and "post". The last piece
// is pushed before the loop ends, so an empty input gives one empty label, not an empty list;
// add_ref tests the stored source for that reason.
std::vector<std::string> labels(std::string_view source) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = source.find(", ", pos);
    out.emplace_back(source.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 2;
  }
  return out;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Trims both ends only, so "(a1b2c3d)." becomes "a1b2c3d" while punctuation inside a word stays.
// Bytes outside ASCII count as punctuation here, and a word without a letter or digit becomes
// empty.
std::string_view strip_word(std::string_view w) {
  while (!w.empty() && !ascii_alnum(w.front())) w.remove_prefix(1);
  while (!w.empty() && !ascii_alnum(w.back())) w.remove_suffix(1);
  return w;
}

// Seven characters is the shortest abbreviation accepted and 40 a full SHA-1. An ordinary word
// such as "defaced" passes as well, which is why prose_commits also asks for "commit" in front.
bool hex_hash(std::string_view w) {
  if (w.size() < 7 || w.size() > 40) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The text split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  // `start` is npos between words and otherwise the byte offset where the current word began.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // Kept because next_code_point moves `pos` past the character: the word has to end before the
    // space, which may be several bytes long.
    const std::size_t at = pos;
    const char32_t cp = qy::text::next_code_point(text, pos);
    if (qy::text::is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A text that does not end in white space still has its last word open here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Hashes written after "commit"/"commits", in the order found, once each.
std::vector<std::string> prose_commits(std::string_view text) {
  std::vector<std::string> found;
  const auto ws = words(text);
  // Written as i + 1 < size because size - 1 would wrap around for a text without words. The last
  // word has no follower to test.
  for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
    const std::string first = qy::text::ascii_lower(strip_word(ws[i]));
    if (first != "commit" && first != "commits") continue;
    // Only the word directly after counts: "commits a1b2c3d and e4f5a6b" yields the first hash
    // alone. The hash keeps its case, so two spellings of one hash stay two entries.
    const std::string_view h = strip_word(ws[i + 1]);
    if (!hex_hash(h)) continue;
    if (std::find(found.begin(), found.end(), h) == found.end()) found.emplace_back(h);
  }
  return found;
}

void add_chat(std::vector<Chat>& chats, Chat c) {
  // A capture without a bundle name is dropped. The agent is not part of the comparison below, so
  // of two entries that differ only there the first one met stays.
  if (c.bundle.empty()) return;
  for (const auto& o : chats)
    if (o.bundle == c.bundle && o.branch == c.branch && o.via == c.via) return;
  chats.push_back(std::move(c));
}

// The key is the CID together with the post, so a CID named by both the document and a post is
// listed twice, once for each. The kind is not compared: the first one met stays.
void add_cid(std::vector<Cid>& cids, Cid c) {
  for (const auto& o : cids)
    if (o.cid == c.cid && o.post == c.post) return;
  cids.push_back(std::move(c));
}

// Text that does not parse counts as 0 and so sorts behind the numbered pulls of its repository.
std::uint32_t pull_number(const std::string& s) { return qy::text::parse_unsigned<std::uint32_t>(s).value_or(0); }

// Whether the task has any checkout record picks the wording; the pull request itself is not
// looked up.
std::string review_text(const surface::Task& task, const Ref& p) {
  if (!task.git.empty()) return "review " + p.id + " — state unknown, the pastebin holds no PR state";
  return "review " + p.id + " from outside — no local worktree names it, so branch state is unknown";
}

std::string filed(std::size_t n) { return std::to_string(n) + " post(s) filed, nothing pending"; }

}  // namespace

// The first ref met fixes kind, repo and reference; later ones with the same id contribute labels
// only. With "doc" stored, adding "post" gives "doc, post", and adding "doc" again changes
// nothing. The call order in make_row therefore decides the label order.
void add_ref(std::vector<Ref>& list, Ref r) {
  if (r.id.empty()) return;
  for (auto& o : list) {
    if (o.id != r.id) continue;
    auto have = o.source.empty() ? std::vector<std::string>{} : labels(o.source);
    for (auto& l : labels(r.source)) {
      if (std::find(have.begin(), have.end(), l) != have.end()) continue;
      if (!o.source.empty()) o.source += ", ";
      o.source += l;
      // Comes after the append above, since the move leaves `l` unspecified. Recording it also
      // stops a label repeated within r.source from being added twice.
      have.push_back(std::move(l));
    }
    return;
  }
  list.push_back(std::move(r));
}

// The order of the numbered steps shows in the result: a pull request found in a capture and in
// the document reads "capture bundle, doc". Step 9 needs the posts of step 1, and step 13 needs
// the sorted lists.
Row make_row(const surface::Task& task, const Claim& claim, const std::vector<Citation>& citations,
             const Tables& tables, std::set<std::string>& attached) {
  Row row;
  // 1. Posts: attached ones, then the cited ones not yet among them.
  if (auto it = tables.attachments.find(task.slug); it != tables.attachments.end()) row.posts = it->second;
  for (const auto& c : citations) {
    // Looks at the row as it grows, so a post cited twice enters once, with its first reason, and
    // an attached post keeps the entry it came with.
    if (std::any_of(row.posts.begin(), row.posts.end(), [&](const auto& p) { return p.id == c.post; })) continue;
    task_attachments::Post p{c.post, "", std::nullopt, c.reason};
    if (auto e = tables.catalogue.find(c.post); e != tables.catalogue.end()) {
      p.title = e->second.title;
      p.cid = e->second.cid;
    }
    row.posts.push_back(std::move(p));
  }
  // Ids compare as strings, so "9" comes before "10". next_action walks the posts in this order.
  std::stable_sort(row.posts.begin(), row.posts.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  row.post_count = row.posts.size();

  // 2. The task's own fields.
  row.slug = task.slug;
  row.title = task.title;
  row.priority = task.priority;
  row.status = task.status;
  row.opened = task.opened;
  row.file = task.file;
  std::set<std::string> repos = claim.repos;
  // Stands in as the repository for numbers and hashes that come without one. claim_of builds its
  // pull keys the same way; the two must stay alike, or a row would list another id than the one
  // cite matched. Without a repository, number 42 becomes "#42".
  const std::string first = task.repos.empty() ? "" : task.repos.front();

  // 3. Pull requests of the capture bundles and the document's numbers.
  for (const auto& pr : task.prs) {
    const std::string n = std::to_string(pr.number);
    add_ref(row.prs, {first + "#" + n, "pull", first, n, "capture bundle"});
  }
  for (auto num : task.pr_numbers_only) {
    const std::string n = std::to_string(num);
    add_ref(row.prs, {first + "#" + n, "pull", first, n, "doc"});
  }
  // 4. Checked-out branches.
  for (const auto& g : task.git)
    if (!g.branch.empty()) add_ref(row.branches, {g.path + "@" + g.branch, "branch", g.path, g.branch, "worktree HEAD"});
  // 5. The document's GitHub references.
  for (const auto& g : claim.links.github) {
    // A pull or commit link lacking a reference cannot form an id, so like other links it only
    // contributes its repository.
    if (g.kind == "pull" && g.reference)
      add_ref(row.prs, {g.repo + "#" + *g.reference, "pull", g.repo, *g.reference, "doc"});
    else if (g.kind == "commit" && g.reference)
      add_ref(row.commits, {g.repo + "@" + *g.reference, "commit", g.repo, *g.reference, "doc"});
    else
      repos.insert(g.repo);
  }
  // 6. The document's CIDs.
  for (const auto& i : claim.links.ipfs)
    if (!i.cid.empty()) add_cid(row.cids, {i.cid, i.kind, ""});
  // 7. Hashes in the prose.
  for (const auto& h : prose_commits(claim.text))
    add_ref(row.commits, {first.empty() ? h : first + "@" + h, "commit", first, h, "doc prose"});
  // 8. Captures.
  for (const auto& log : task.logs) {
    // A log without sessions still gets one entry, with no branch or agent, so the bundle is not
    // lost.
    if (log.sessions.empty()) add_chat(row.chats, {log.bundle, "", "", "capture bundle"});
    for (const auto& s : log.sessions) add_chat(row.chats, {log.bundle, s.branch, s.agent, "capture bundle"});
    for (const auto& c : log.casts) add_chat(row.chats, {c, "", "", "run recording"});
  }
  // 9. What the posts bring.
  for (const auto& p : row.posts) {
    // Done for each post, even one with no item or catalogue entry to read below.
    attached.insert(p.id);
    if (auto it = tables.items.find(p.id); it != tables.items.end()) {
      // Unlike the document's links, a post's links to a bare repository leave row.repos
      // unchanged.
      for (const auto& g : it->second.links.github) {
        if (g.kind == "pull" && g.reference)
          add_ref(row.prs, {g.repo + "#" + *g.reference, "pull", g.repo, *g.reference, "post"});
        else if (g.kind == "commit" && g.reference)
          add_ref(row.commits, {g.repo + "@" + *g.reference, "commit", g.repo, *g.reference, "post"});
      }
      for (const auto& i : it->second.links.ipfs)
        if (!i.cid.empty()) add_cid(row.cids, {i.cid, i.kind, p.id});
    }
    // Runs after the link pass: if the post also links to its own CID, add_cid keeps the link's
    // kind and "record" is not used.
    if (p.cid && !p.cid->empty()) add_cid(row.cids, {*p.cid, "record", p.id});
    std::string test;
    if (auto e = tables.catalogue.find(p.id); e != tables.catalogue.end())
      test = e->second.title + " " + e->second.filename;
    else
      test = p.title;
    if (test.empty()) continue;
    for (const auto& b : tables.bundles) {
      // An exact, case-sensitive substring test. An empty name has to be skipped because it would
      // be found in every text.
      if (b.name.empty() || test.find(b.name) == std::string::npos) continue;
      // Only the first session describes the bundle here. The differing `via` keeps this entry
      // apart from one that step 8 may have added for the same bundle.
      const std::string branch = b.sessions.empty() ? "" : b.sessions.front().branch;
      const std::string agent = b.sessions.empty() ? "" : b.sessions.front().agent;
      add_chat(row.chats, {b.name, branch, agent, "post names the bundle"});
    }
  }
  // 10. Recordings of the task.
  for (const auto& r : tables.recordings)
    if (r.slug == task.slug) add_chat(row.chats, {qy::text::utf8_lossy(r.path.filename().string()), "", "", "run recording"});
  // 11, 12. Order.
  row.repos.assign(repos.begin(), repos.end());
  // Numbers are compared as numbers, so within a repository 10 comes before 9. The front entry,
  // which next_action quotes, is thus the highest number of the first repository by name.
  std::stable_sort(row.prs.begin(), row.prs.end(), [](const Ref& a, const Ref& b) {
    if (a.repo != b.repo) return a.repo < b.repo;
    return pull_number(a.reference) > pull_number(b.reference);
  });
  // The sorts are stable, so equal keys keep the order in which they were found; for one CID the
  // document's entry precedes those of the posts.
  auto by_id = [](const Ref& a, const Ref& b) { return a.id < b.id; };
  std::stable_sort(row.commits.begin(), row.commits.end(), by_id);
  std::stable_sort(row.branches.begin(), row.branches.end(), by_id);
  std::stable_sort(row.cids.begin(), row.cids.end(), [](const Cid& a, const Cid& b) { return a.cid < b.cid; });
  std::stable_sort(row.chats.begin(), row.chats.end(), [](const Chat& a, const Chat& b) { return a.bundle < b.bundle; });
  // 13.
  row.next = next_action(task, row, tables.items);
  return row;
}

// Each rule returns at once, so their order is their priority: an open approval hides a failed
// run, and a failed run hides a pull request.
std::string next_action(const surface::Task& task, const Row& row, const ItemTable& items) {
  for (const auto& a : task.approvals)
    if (a.state == "approved" || a.state == "pending" || a.state == "running")
      return "decide " + a.id + " (" + a.state + ")" + (a.guess ? " — matched by repo name, not by a path" : "");
  if (!row.posts.empty()) {
    // Takes the first failing post in the row's order, so the one with the greatest id. Posts
    // without an item or a recorded run are passed over.
    for (const auto& p : row.posts) {
      auto it = items.find(p.id);
      if (it == items.end() || !it->second.last_run) continue;
      const auto& run = *it->second.last_run;
      if (run.state != "error" && run.state != "failed") continue;
      return "rerun " + p.id + " — its last " + (run.recipe.empty() ? std::string("recipe") : run.recipe) + " run " +
             run.state;
    }
    if (!row.prs.empty()) return review_text(task, row.prs.front());
    return filed(row.posts.size());
  }
  if (!row.prs.empty()) return review_text(task, row.prs.front());
  // From here on the row has neither posts nor pull requests. CIDs without a capture fall to the
  // next line, which reports 0 posts filed.
  if (!row.cids.empty() && !row.chats.empty())
    return "read the capture (" + row.chats.front().bundle + ") — no paste names the task yet";
  if (!row.cids.empty()) return filed(0);
  if (!task.paths.empty() && !row.chats.empty()) return "no post, pull request or CID names it";
  // Reached only when the paths or the captures are missing, so the parentheses hold at least one
  // reason; with both missing they read "no worktree path, no capture".
  std::vector<std::string> reasons;
  if (task.paths.empty()) reasons.emplace_back("no worktree path");
  if (row.chats.empty()) reasons.emplace_back("no capture");
  return "no evidence yet (" + qy::text::join(reasons, ", ") + ")";
}

}  // namespace quillory::xref
