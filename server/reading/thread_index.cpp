#include "server/reading/thread_index.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/text/text.hpp"

namespace quillory::handlers {

namespace {

constexpr std::uint32_t npos = ThreadRootList::npos;

std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (v && !qy::text::trim(*v).empty()) return *v;
  return std::nullopt;
}

// Ids are numbered densely as they are met (as a record's id or as a
// parent named by one), so the walks run over arrays, not hash maps.
class ReplyIndex {
 public:
  explicit ReplyIndex(std::string spool) : spool_(std::move(spool)) {}

  std::mutex mu;

  // Brings the state to snap (under mu).
  void update(const std::shared_ptr<const IndexSnapshot>& snap) {
    if (snap == snap_) return;
    const bool extends = snap_ && snap->lineage() == snap_->lineage() && !had_tail_ &&
                         snap->size() == snap->stable_size() && snap->stable_size() >= done_;
    if (!extends) {
      done_ = 0;
      parent_.clear();
      no_of_.clear();
      parent_no_.clear();
      numbers_.clear();
      last_by_no_.clear();
      kids_by_no_.clear();
    }
    auto recs = std::make_shared<std::vector<const model::PasteIndex*>>();
    recs->reserve(snap->size());
    snap->for_each([&](const model::PasteIndex& r) { recs->push_back(&r); });
    recs_ = std::move(recs);
    for (std::size_t i = done_; i < recs_->size(); ++i) {
      const model::PasteIndex& r = *(*recs_)[i];
      const auto pos = static_cast<std::uint32_t>(i);
      const std::uint32_t no = number(r.id);
      no_of_.push_back(no);
      last_by_no_[no] = pos;
      parent_.push_back(parent_of(r));
      std::uint32_t pn = npos;
      if (parent_.back()) {
        pn = number(*parent_.back());
        kids_by_no_[pn].push_back(pos);
      }
      parent_no_.push_back(pn);
    }
    done_ = recs_->size();
    had_tail_ = snap->size() != snap->stable_size();
    snap_ = snap;
    roots_.reset();
  }

  std::vector<ThreadPostDraft> drafts(const std::string& id) const {
    auto start = numbers_.find(id);
    if (start == numbers_.end() || last_by_no_[start->second] == npos) return {};
    const auto& recs = *recs_;
    // The part of the relation the thread reaches; answers to the requested
    // paste itself (its own line repeated, a cycle back to it) are left out.
    ChildrenMap children;
    RecordsById by_id;
    std::vector<std::uint32_t> queue{start->second};
    std::unordered_set<std::uint32_t> seen{start->second};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t cur = queue[q];
      const model::PasteIndex& rec = *recs[last_by_no_[cur]];
      by_id[rec.id] = &rec;
      auto& kids = children[rec.id];
      for (auto pos : kids_by_no_[cur]) {
        const std::string& kid = recs[pos]->id;
        if (kid == id) continue;
        kids.push_back(kid);
        if (seen.insert(no_of_[pos]).second) queue.push_back(no_of_[pos]);
      }
    }
    std::unordered_set<std::string> visited;
    auto ids = collect_thread_ids(id, children, by_id, visited);
    DepthMap depths;
    thread_depths(id, children, depths);

    std::vector<ThreadPostDraft> out;
    out.reserve(ids.size());
    for (const auto& pid : ids) {
      const auto pos = last_by_no_[numbers_.at(pid)];
      const model::PasteIndex& r = *recs[pos];
      ThreadPostDraft d;
      d.post.id = r.id;
      d.post.title = thread_post_title(r);
      d.post.description = r.description;
      d.post.reply_to = parent_[pos];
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
    std::vector<char> visited(last_by_no_.size(), 0);
    auto out = std::make_shared<ThreadRootList>();
    out->snap = snap_;
    out->recs = recs_;
    std::vector<std::uint32_t> stack;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t pn = parent_no_[i];
      if (pn != npos && last_by_no_[pn] != npos) continue;
      const std::uint32_t no = no_of_[i];
      const std::uint32_t at = last_by_no_[no];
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
          const std::uint32_t rec = last_by_no_[cur];
          if (recs[rec]->timestamp > last) {
            last = recs[rec]->timestamp;
            root.last_at = rec;
          }
          for (auto kid : kids_by_no_[cur]) {
            const std::uint32_t k = no_of_[kid];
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
  std::uint32_t number(const std::string& id) {
    auto [it, fresh] = numbers_.try_emplace(id, static_cast<std::uint32_t>(last_by_no_.size()));
    if (fresh) {
      last_by_no_.push_back(npos);
      kids_by_no_.emplace_back();
    }
    return it->second;
  }

  std::optional<std::string> parent_of(const model::PasteIndex& r) {
    if (auto v = nonblank(r.reply_to)) return v;
    if (auto v = nonblank(r.root)) return v;
    // The file steps read up to two paste files: once per record and path.
    std::string key = r.id;
    key += '\0';
    key += r.uucp_path;
    auto it = file_parents_.find(key);
    if (it != file_parents_.end()) return it->second;
    auto v = file_reply_to(r, spool_);
    file_parents_.emplace(std::move(key), v);
    return v;
  }

  std::string spool_;
  std::shared_ptr<const IndexSnapshot> snap_;
  bool had_tail_ = false;
  std::size_t done_ = 0;
  std::shared_ptr<const std::vector<const model::PasteIndex*>> recs_ =
      std::make_shared<std::vector<const model::PasteIndex*>>();
  // Per position: the reply value, the id's number, the parent's number.
  std::vector<std::optional<std::string>> parent_;
  std::vector<std::uint32_t> no_of_, parent_no_;
  // Per id number: the last position with it (npos: named only as a
  // parent) and the positions that answer it, in file order.
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::vector<std::uint32_t> last_by_no_;
  std::vector<std::vector<std::uint32_t>> kids_by_no_;
  std::unordered_map<std::string, std::optional<std::string>> file_parents_;
  std::shared_ptr<const ThreadRootList> roots_;
};

ReplyIndex& reply_index(const std::string& spool) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ReplyIndex>> all;
  std::lock_guard lock(mu);
  auto& slot = all[spool];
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
