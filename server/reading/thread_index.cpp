#include "server/reading/thread_index.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/text/text.hpp"

namespace quillory::handlers {

namespace {

std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (v && !qy::text::trim(*v).empty()) return *v;
  return std::nullopt;
}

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
      last_pos_.clear();
      children_.clear();
    }
    recs_.clear();
    recs_.reserve(snap->size());
    snap->for_each([&](const model::PasteIndex& r) { recs_.push_back(&r); });
    parent_.resize(recs_.size());
    for (std::size_t i = done_; i < recs_.size(); ++i) {
      const model::PasteIndex& r = *recs_[i];
      parent_[i] = parent_of(r);
      last_pos_[r.id] = static_cast<std::uint32_t>(i);
      if (parent_[i]) children_[*parent_[i]].push_back(static_cast<std::uint32_t>(i));
    }
    done_ = recs_.size();
    had_tail_ = snap->size() != snap->stable_size();
    snap_ = snap;
    roots_.reset();
  }

  std::vector<ThreadPostDraft> drafts(const std::string& id) const {
    if (!last_pos_.contains(id)) return {};
    // The part of the relation the thread reaches; answers to the requested
    // paste itself (its own line repeated, a cycle back to it) are left out.
    ChildrenMap children;
    RecordsById by_id;
    std::vector<std::string> queue{id};
    std::unordered_set<std::string> seen{id};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::string cur = queue[q];
      by_id[cur] = recs_[last_pos_.at(cur)];
      auto it = children_.find(cur);
      if (it == children_.end()) continue;
      auto& kids = children[cur];
      for (auto pos : it->second) {
        const std::string& kid = recs_[pos]->id;
        if (kid == id) continue;
        kids.push_back(kid);
        if (seen.insert(kid).second) queue.push_back(kid);
      }
    }
    std::unordered_set<std::string> visited;
    auto ids = collect_thread_ids(id, children, by_id, visited);
    DepthMap depths;
    thread_depths(id, children, depths);

    std::vector<ThreadPostDraft> out;
    out.reserve(ids.size());
    for (const auto& pid : ids) {
      const auto pos = last_pos_.at(pid);
      const model::PasteIndex& r = *recs_[pos];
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

  std::shared_ptr<const std::vector<ThreadCacheRootEntry>> roots() {
    if (roots_) return roots_;
    // The walk of compute_and_save_thread_roots over positions: an id is
    // known by the position of its last line.
    const std::size_t n = recs_.size();
    std::vector<char> visited(n, 0);
    auto out = std::make_shared<std::vector<ThreadCacheRootEntry>>();
    std::vector<std::uint32_t> stack;
    for (std::size_t i = 0; i < n; ++i) {
      if (parent_[i] && last_pos_.contains(*parent_[i])) continue;
      const std::uint32_t at = last_pos_.at(recs_[i]->id);
      const model::PasteIndex& rec = *recs_[at];
      std::uint64_t count = 1;
      std::string_view last = rec.timestamp;
      if (!visited[at]) {
        visited[at] = 1;
        count = 0;
        last = {};
        stack.assign(1, at);
        while (!stack.empty()) {
          const std::uint32_t cur = stack.back();
          stack.pop_back();
          ++count;
          if (recs_[cur]->timestamp > last) last = recs_[cur]->timestamp;
          auto it = children_.find(recs_[cur]->id);
          if (it == children_.end()) continue;
          for (auto kid : it->second) {
            const std::uint32_t k = last_pos_.at(recs_[kid]->id);
            if (!visited[k]) {
              visited[k] = 1;
              stack.push_back(k);
            }
          }
        }
      }
      out->push_back({rec.id, rec.title, rec.description, rec.timestamp, rec.size, count, std::string(last)});
    }
    roots_ = std::move(out);
    return roots_;
  }

 private:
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
  std::vector<const model::PasteIndex*> recs_;
  std::vector<std::optional<std::string>> parent_;
  std::unordered_map<std::string, std::uint32_t> last_pos_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> children_;
  std::unordered_map<std::string, std::optional<std::string>> file_parents_;
  std::shared_ptr<const std::vector<ThreadCacheRootEntry>> roots_;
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

std::vector<ThreadPostDraft> thread_post_drafts(const std::string& spool,
                                                const std::shared_ptr<const IndexSnapshot>& snap,
                                                const std::string& id) {
  ReplyIndex& index = reply_index(spool);
  std::lock_guard lock(index.mu);
  index.update(snap);
  return index.drafts(id);
}

std::shared_ptr<const std::vector<ThreadCacheRootEntry>> thread_root_entries(
    const std::string& spool, const std::shared_ptr<const IndexSnapshot>& snap) {
  ReplyIndex& index = reply_index(spool);
  std::lock_guard lock(index.mu);
  index.update(snap);
  return index.roots();
}

}  // namespace quillory::handlers
