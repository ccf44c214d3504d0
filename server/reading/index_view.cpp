/*
 * Gives request threads one shared view per spool over the current index snapshot. index_view()
 * picks or replaces the view; the view then builds its lookup table, facets, lowered text and sort
 * orders on first use and keeps them. Positions are indexes into records_, so haystacks and orders
 * refer to the same records by the same number.
 */
#include "server/reading/index_view.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lib/text/text.hpp"
#include "server/intake/tagging.hpp"

namespace quillory::handlers {

// Case-sensitive after trimming; empty or unknown text means newest.
SortKey sort_key(std::string_view s) {
  s = qy::text::trim(s);
  if (s == "size") return SortKey::size;
  if (s == "tags") return SortKey::tags;
  if (s == "title") return SortKey::title;
  if (s == "oldest") return SortKey::oldest;
  return SortKey::newest;
}

// records_ holds plain pointers into the snapshot, and snap_ keeps that snapshot alive for as long
// as the view exists.
IndexView::IndexView(std::shared_ptr<const IndexSnapshot> snap) : snap_(std::move(snap)) {
  records_.reserve(snap_->size());
  snap_->for_each([&](const model::PasteIndex& r) { records_.push_back(&r); });
}

std::optional<std::size_t> IndexView::position(std::string_view id) const {
  std::call_once(positions_once_, [&] {
    positions_.reserve(records_.size());
    // try_emplace keeps the first position if an id occurs twice.
    for (std::size_t i = 0; i < records_.size(); ++i) positions_.try_emplace(records_[i]->id, i);
  });
  auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

const model::PasteIndex* IndexView::find(std::string_view id) const {
  auto p = position(id);
  return p ? records_[*p] : nullptr;
}

const IndexView::Facets& IndexView::facets() const {
  std::call_once(facets_once_, [&] {
    facets_.authors = browse_facets(records_, FacetField::author, 14);
    facets_.tags = browse_facets(records_, FacetField::keywords, 28);
    facets_.clients = browse_facets(records_, FacetField::client, 8);
  });
  return facets_;
}

const std::vector<BrowseHaystack>& IndexView::haystacks() const {
  std::call_once(haystacks_once_, [&] {
    haystacks_.reserve(records_.size());
    for (const auto* r : records_) haystacks_.push_back(BrowseHaystack::of(*r));
  });
  return haystacks_;
}

// The lock is held while sorting, so each key is sorted once and other callers wait. Sizes 10, 30,
// 20 under SortKey::size give positions 1, 2, 0; ties keep snapshot order.
std::shared_ptr<const std::vector<std::size_t>> IndexView::order(SortKey key) const {
  std::lock_guard lock(order_mu_);
  auto& slot = orders_[key];
  if (slot) return slot;
  auto v = std::make_shared<std::vector<std::size_t>>(records_.size());
  for (std::size_t i = 0; i < v->size(); ++i) (*v)[i] = i;
  const auto& r = records_;
  switch (key) {
    case SortKey::size:
      std::stable_sort(v->begin(), v->end(), [&](auto a, auto b) { return r[a]->size > r[b]->size; });
      break;
    case SortKey::tags:
      std::stable_sort(v->begin(), v->end(),
                       [&](auto a, auto b) { return r[a]->keywords.size() > r[b]->keywords.size(); });
      break;
    case SortKey::title: {
      // Lowered once per title, not in every comparison; equal titles put the newest first.
      std::vector<std::string> lowered;
      lowered.reserve(r.size());
      for (const auto* p : r) lowered.push_back(qy::text::to_lower(p->title));
      std::stable_sort(v->begin(), v->end(), [&](auto a, auto b) {
        if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
        return r[a]->timestamp > r[b]->timestamp;
      });
      break;
    }
    case SortKey::oldest:
      std::stable_sort(v->begin(), v->end(), [&](auto a, auto b) { return r[a]->timestamp < r[b]->timestamp; });
      break;
    case SortKey::newest:
      std::stable_sort(v->begin(), v->end(), [&](auto a, auto b) { return r[a]->timestamp > r[b]->timestamp; });
      break;
  }
  slot = std::move(v);
  return slot;
}

std::optional<FileStamp> stamp_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return qy::fs::stamp_of(st);
}

std::shared_ptr<const IndexView> index_view(const std::string& spool) {
  // A thread remembers the view it last used only weakly, so a replaced view
  // lives no longer than the requests still reading it.
  struct Seen {
    std::optional<FileStamp> stamp;
    std::weak_ptr<const IndexView> view;
  };
  thread_local std::unordered_map<std::string, Seen> seen;
  // Must be taken before the snapshot is fetched. If the file changes in between, the remembered
  // stamp is the older one and the next call looks again; taken afterwards, it could tie an old
  // view to the new stamp.
  auto stamp = stamp_at(index_path(spool));
  Seen& mine = seen[spool];
  if (stamp && mine.stamp == stamp)
    if (auto v = mine.view.lock()) return v;

  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const IndexView>> views;
  auto snap = shared_index(spool);
  std::shared_ptr<const IndexView> view;
  {
    std::lock_guard lock(mu);
    auto& slot = views[spool];
    // While the snapshot is the same object, all threads share one view and its derived tables.
    if (!slot || slot->snapshot() != snap) slot = std::make_shared<const IndexView>(snap);
    view = slot;
  }
  mine.stamp = stamp;
  mine.view = view;
  return view;
}

}  // namespace quillory::handlers
