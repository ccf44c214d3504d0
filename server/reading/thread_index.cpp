#include "server/reading/thread_index.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/text/text.hpp"
#include "server/reading/word_lists.hpp"

namespace quillory::handlers {

namespace {

constexpr std::uint32_t npos = ThreadRootList::npos;

std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (v && !qy::text::trim(*v).empty()) return *v;
  return std::nullopt;
}

// Ids are numbered densely as they are met (as a record's id or as a
// parent named by one) and kept once each; the walks run over flat arrays:
// per position the id's and the parent's numbers and the next answer to the
// same parent, per number its last position and its first and last answer.
class ReplyIndex {
 public:
  explicit ReplyIndex(std::string spool) : spool_(std::move(spool)) {}

  std::mutex mu;

  // Brings the state to snap (under mu).
  void update(const std::shared_ptr<const IndexSnapshot>& snap) {
    if (snap == snap_) return;
    const bool extends = snap_ && snap->lineage() == snap_->lineage() && !had_tail_ &&
                         snap->size() == snap->stable_size() && snap->stable_size() >= done_;
    // A rebuild keeps what the last one read from files, for records whose
    // id and path are unchanged.
    Relation before;
    std::shared_ptr<const std::vector<const model::PasteIndex*>> before_recs;
    std::unordered_multimap<std::string_view, std::uint32_t> before_at;
    if (!extends) {
      before = std::move(rel_);
      before_recs = recs_;
      rel_ = Relation{};
      done_ = 0;
      for (std::size_t i = 0; i < before.from_file.size(); ++i)
        if (before.from_file[i]) before_at.emplace((*before_recs)[i]->id, static_cast<std::uint32_t>(i));
    }
    auto recs = std::make_shared<std::vector<const model::PasteIndex*>>();
    recs->reserve(snap->size());
    snap->for_each([&](const model::PasteIndex& r) { recs->push_back(&r); });
    recs_ = std::move(recs);
    for (std::size_t i = done_; i < recs_->size(); ++i) {
      const model::PasteIndex& r = *(*recs_)[i];
      const auto pos = static_cast<std::uint32_t>(i);
      const std::uint32_t no = number(r.id);
      rel_.no_of.push_back(no);
      rel_.last_by_no[no] = pos;
      bool from_file = false;
      std::uint32_t pn = npos;
      if (auto parent = parent_of(r, from_file, before, *before_recs_or_empty(before_recs), before_at)) {
        pn = number(*parent);
        if (rel_.first_kid[pn] == npos) rel_.first_kid[pn] = pos;
        else rel_.next_kid[rel_.last_kid[pn]] = pos;
        rel_.last_kid[pn] = pos;
      }
      rel_.parent_no.push_back(pn);
      rel_.next_kid.push_back(npos);
      rel_.from_file.push_back(from_file);
    }
    done_ = recs_->size();
    had_tail_ = snap->size() != snap->stable_size();
    snap_ = snap;
    roots_.reset();
  }

  std::vector<ThreadPostDraft> drafts(const std::string& id) const {
    const std::uint32_t start = rel_.ids.find(id);
    if (start == npos || rel_.last_by_no[start] == npos) return {};
    const auto& recs = *recs_;
    // The part of the relation the thread reaches; answers to the requested
    // paste itself (its own line repeated, a cycle back to it) are left out.
    ChildrenMap children;
    RecordsById by_id;
    std::vector<std::uint32_t> queue{start};
    std::unordered_set<std::uint32_t> seen{start};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t cur = queue[q];
      const model::PasteIndex& rec = *recs[rel_.last_by_no[cur]];
      by_id[rec.id] = &rec;
      auto& kids = children[rec.id];
      for (std::uint32_t pos = rel_.first_kid[cur]; pos != npos; pos = rel_.next_kid[pos]) {
        const std::string& kid = recs[pos]->id;
        if (kid == id) continue;
        kids.push_back(kid);
        if (seen.insert(rel_.no_of[pos]).second) queue.push_back(rel_.no_of[pos]);
      }
    }
    std::unordered_set<std::string> visited;
    auto ids = collect_thread_ids(id, children, by_id, visited);
    DepthMap depths;
    thread_depths(id, children, depths);

    std::vector<ThreadPostDraft> out;
    out.reserve(ids.size());
    for (const auto& pid : ids) {
      const auto pos = rel_.last_by_no[rel_.ids.find(pid)];
      const model::PasteIndex& r = *recs[pos];
      ThreadPostDraft d;
      d.post.id = r.id;
      d.post.title = thread_post_title(r);
      d.post.description = r.description;
      if (rel_.parent_no[pos] != npos) d.post.reply_to = std::string(rel_.ids.text(rel_.parent_no[pos]));
      d.post.timestamp = r.timestamp;
      d.post.size = r.size;
      d.post.url = "/paste/" + r.id;
      auto dp = depths.find(pid);
      d.post.depth = dp == depths.end() ? 0 : dp->second;
      d.uucp_path = r.uucp_path;
      out.push_back(std::move(d));
    }
    return out;
  }

  std::shared_ptr<const ThreadRootList> roots() {
    if (roots_) return roots_;
    // The walk of compute_and_save_thread_roots, over id numbers: an id's
    // record is the last line with it.
    const auto& recs = *recs_;
    const std::size_t n = recs.size();
    std::vector<char> visited(rel_.last_by_no.size(), 0);
    auto out = std::make_shared<ThreadRootList>();
    out->snap = snap_;
    out->recs = recs_;
    std::vector<std::uint32_t> stack;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t pn = rel_.parent_no[i];
      if (pn != npos && rel_.last_by_no[pn] != npos) continue;
      const std::uint32_t no = rel_.no_of[i];
      const std::uint32_t at = rel_.last_by_no[no];
      ThreadRootList::Root root{at, at, 1};
      if (!visited[no]) {
        visited[no] = 1;
        root.count = 0;
        root.last_at = npos;
        std::string_view last;
        stack.assign(1, no);
        while (!stack.empty()) {
          const std::uint32_t cur = stack.back();
          stack.pop_back();
          ++root.count;
          const std::uint32_t rec = rel_.last_by_no[cur];
          if (recs[rec]->timestamp > last) {
            last = recs[rec]->timestamp;
            root.last_at = rec;
          }
          for (std::uint32_t kid = rel_.first_kid[cur]; kid != npos; kid = rel_.next_kid[kid]) {
            const std::uint32_t k = rel_.no_of[kid];
            if (!visited[k]) {
              visited[k] = 1;
              stack.push_back(k);
            }
          }
        }
      }
      out->roots.push_back(root);
    }
    roots_ = std::move(out);
    return roots_;
  }

 private:
  struct Relation {
    WordTable ids;
    // Per position.
    std::vector<std::uint32_t> no_of, parent_no, next_kid;
    std::vector<bool> from_file;  // the parent came from the paste files
    // Per id number: the last position with it (npos: named only as a
    // parent), the first and last positions that answer it (file order).
    std::vector<std::uint32_t> last_by_no, first_kid, last_kid;
  };

  static const std::vector<const model::PasteIndex*>* before_recs_or_empty(
      const std::shared_ptr<const std::vector<const model::PasteIndex*>>& p) {
    static const std::vector<const model::PasteIndex*> none;
    return p ? p.get() : &none;
  }

  std::uint32_t number(std::string_view id) {
    const std::uint32_t no = rel_.ids.intern(id);
    if (no == rel_.last_by_no.size()) {
      rel_.last_by_no.push_back(npos);
      rel_.first_kid.push_back(npos);
      rel_.last_kid.push_back(npos);
    }
    return no;
  }

  std::optional<std::string> parent_of(const model::PasteIndex& r, bool& from_file, const Relation& before,
                                       const std::vector<const model::PasteIndex*>& before_recs,
                                       const std::unordered_multimap<std::string_view, std::uint32_t>& before_at) {
    if (auto v = nonblank(r.reply_to)) return v;
    if (auto v = nonblank(r.root)) return v;
    // The file steps read up to two paste files: once per record and path.
    from_file = true;
    auto [from, to] = before_at.equal_range(r.id);
    for (auto it = from; it != to; ++it)
      if (before_recs[it->second]->uucp_path == r.uucp_path) {
        const std::uint32_t pn = before.parent_no[it->second];
        if (pn == npos) return std::nullopt;
        return std::string(before.ids.text(pn));
      }
    return file_reply_to(r, spool_);
  }

  std::string spool_;
  std::shared_ptr<const IndexSnapshot> snap_;
  bool had_tail_ = false;
  std::size_t done_ = 0;
  std::shared_ptr<const std::vector<const model::PasteIndex*>> recs_ =
      std::make_shared<std::vector<const model::PasteIndex*>>();
  Relation rel_;
  std::shared_ptr<const ThreadRootList> roots_;
};

ReplyIndex& reply_index(const std::string& spool) {
  static std::mutex mu;
  static auto* all = new std::map<std::string, std::unique_ptr<ReplyIndex>>();  // lives to the end
  std::lock_guard lock(mu);
  auto& slot = (*all)[spool];
  if (!slot) slot = std::make_unique<ReplyIndex>(spool);
  return *slot;
}

}  // namespace

ThreadCacheRootEntry ThreadRootList::entry(std::size_t k) const {
  const model::PasteIndex& rec = record(k);
  return {rec.id, rec.title, rec.description, rec.timestamp, rec.size, roots[k].count,
          std::string(last_timestamp(k))};
}

std::vector<ThreadPostDraft> thread_post_drafts(const std::string& spool,
                                                const std::shared_ptr<const IndexSnapshot>& snap,
                                                const std::string& id) {
  ReplyIndex& index = reply_index(spool);
  std::lock_guard lock(index.mu);
  index.update(snap);
  return index.drafts(id);
}

std::shared_ptr<const ThreadRootList> thread_root_list_of(const std::string& spool,
                                                          const std::shared_ptr<const IndexSnapshot>& snap) {
  ReplyIndex& index = reply_index(spool);
  std::lock_guard lock(index.mu);
  index.update(snap);
  return index.roots();
}

}  // namespace quillory::handlers
