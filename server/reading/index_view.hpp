// The spool index as the reading pages use it: the shared cached snapshot
// plus what they derive from it (records in file order, the position of each
// id, browse facets and sort orders), built once per snapshot. A request
// first compares the index file's stamp (device, inode, size, modification
// time) with the one its thread saw last, so an unchanged index costs one
// stat and no lock.
// Thread-safety: index_view() may be called from any thread; a view is
// immutable except for its lazily built parts, which lock themselves.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/fs/fs.hpp"
#include "server/model/index.hpp"
#include "server/reading/browse.hpp"

namespace quillory::handlers {

enum class SortKey { newest, oldest, title, size, tags };
SortKey sort_key(std::string_view sort);

class IndexView {
 public:
  explicit IndexView(std::shared_ptr<const IndexSnapshot> snap);

  const std::shared_ptr<const IndexSnapshot>& snapshot() const { return snap_; }
  // Every record, in file order.
  const std::vector<const model::PasteIndex*>& records() const { return records_; }
  // Position of the first record with this id.
  std::optional<std::size_t> position(std::string_view id) const;
  const model::PasteIndex* find(std::string_view id) const;

  struct Facets {
    Facet authors, tags, clients;
  };
  const Facets& facets() const;
  // The filter fields of each record, in file order.
  const std::vector<BrowseHaystack>& haystacks() const;
  // Positions of the records in a stable sort order.
  std::shared_ptr<const std::vector<std::size_t>> order(SortKey key) const;

 private:
  std::shared_ptr<const IndexSnapshot> snap_;
  std::vector<const model::PasteIndex*> records_;
  mutable std::once_flag positions_once_, facets_once_, haystacks_once_;
  mutable std::vector<BrowseHaystack> haystacks_;
  mutable std::unordered_map<std::string_view, std::size_t> positions_;
  mutable Facets facets_;
  mutable std::mutex order_mu_;
  mutable std::map<SortKey, std::shared_ptr<const std::vector<std::size_t>>> orders_;
};

std::shared_ptr<const IndexView> index_view(const std::string& spool);

using qy::fs::FileStamp;
using qy::fs::file_stamp;
// file_stamp for a path already in a string: no path object is made, which
// the per-request checks of the read caches would pay for every time.
std::optional<FileStamp> stamp_at(const std::string& path);

}  // namespace quillory::handlers
