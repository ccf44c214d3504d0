// A cached listing of one directory (the spool and its result folders), so
// lookups of a name by its stem cost a few probes instead of a listing of
// 100,000 files per request. The listing is taken again when the
// directory's status (device, inode, modification time) differs from the
// one seen, or when it was taken so soon after a change that a later change
// might keep the same modification time.
// Thread-safety: dir_listing() may be called from any thread; a listing is
// immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs.hpp"

namespace quillory::handlers {

class DirListing {
 public:
  explicit DirListing(std::vector<qy::fs::DirEntry> entries);

  // The entries, sorted by name ("." and ".." left out).
  const std::vector<qy::fs::DirEntry>& entries() const { return entries_; }
  // Positions, ascending, of the entries whose stem (the name up to its
  // last ".", the whole name without one) equals stem.
  std::vector<std::uint32_t> with_stem(std::string_view stem) const;
  // Positions, ascending, of the entries whose stem ends with "_" + stem.
  std::vector<std::uint32_t> with_stem_suffix(std::string_view stem) const;
  // Positions, ascending, of the entries whose name starts with prefix.
  std::vector<std::uint32_t> with_prefix(std::string_view prefix) const;

 private:
  std::vector<qy::fs::DirEntry> entries_;
  std::vector<std::pair<std::string_view, std::uint32_t>> stems_;     // sorted
  std::vector<std::pair<std::string, std::uint32_t>> reversed_stems_;  // sorted
};

// The listing of dir, or none when it cannot be read.
std::shared_ptr<const DirListing> dir_listing(const std::string& dir);

}  // namespace quillory::handlers
