/*
 * Sorts a directory's entries by stem and by reversed stem, so names are found by binary search,
 * and shares the finished listing between callers. A call stats the directory, then looks in the
 * cache under the lock; on a miss it lists the directory outside the lock and stores the result.
 * Two threads that miss together both list, and the one that stores last is kept. A listing does
 * not change once built, so readers need no lock.
 */
#include "server/model/dir_listing.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace quillory::handlers {

namespace {

// Only the last dot counts: "a.tar.gz" gives "a.tar", and ".x" gives an empty stem.
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A change within this long after the modification time seen could leave
// the time unchanged (the clock behind it moves in ticks): such a listing
// serves its own call only.
constexpr long long kRacyNanos = 50'000'000;

long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

DirListing::DirListing(std::vector<qy::fs::DirEntry> entries) : entries_(std::move(entries)) {
  stems_.reserve(entries_.size());
  reversed_stems_.reserve(entries_.size());
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    std::string_view stem = stem_of(entries_[i].name);
    // The key is a view into entries_, so entries_ must not be altered from here on.
    stems_.emplace_back(stem, i);
    reversed_stems_.emplace_back(reversed(stem), i);
  }
  std::sort(stems_.begin(), stems_.end());
  std::sort(reversed_stems_.begin(), reversed_stems_.end());
}

std::vector<std::uint32_t> DirListing::with_stem(std::string_view stem) const {
  std::vector<std::uint32_t> out;
  // Position 0 is the lowest partner a stem can have, so the search lands on its first pair and
  // positions come out ascending.
  auto it = std::lower_bound(stems_.begin(), stems_.end(), std::make_pair(stem, std::uint32_t{0}));
  for (; it != stems_.end() && it->first == stem; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::uint32_t> DirListing::with_stem_suffix(std::string_view stem) const {
  // "…_stem" read backwards starts with "mets_".
  std::string key = reversed(stem) + "_";
  std::vector<std::uint32_t> out;
  auto it = std::lower_bound(reversed_stems_.begin(), reversed_stems_.end(), std::make_pair(key, std::uint32_t{0}));
  for (; it != reversed_stems_.end() && it->first.starts_with(key); ++it)
    out.push_back(it->second);
  // Matches arrive in the order of their reversed stems, not of their positions.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> DirListing::with_prefix(std::string_view prefix) const {
  std::vector<std::uint32_t> out;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                             [](const qy::fs::DirEntry& e, std::string_view p) { return e.name < p; });
  for (; it != entries_.end() && it->name.starts_with(prefix); ++it)
    out.push_back(static_cast<std::uint32_t>(it - entries_.begin()));
  return out;
}

std::shared_ptr<const DirListing> dir_listing(const std::string& dir) {
  struct Cached {
    Stamp stamp;
    bool trusted = false;
    std::shared_ptr<const DirListing> listing;
  };
  static std::mutex mu;
  static std::map<std::string, Cached> cache;

  struct stat st{};
  // The stamp is taken before the listing: a change made in between leaves an older stamp here,
  // which the next call finds different.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  const Stamp stamp{st.st_dev, st.st_ino, st.st_mtim};
  {
    std::lock_guard lock(mu);
    auto it = cache.find(dir);
    if (it != cache.end() && it->second.trusted && it->second.stamp == stamp) return it->second.listing;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto entries = qy::fs::list_dir(dir);
  if (!entries) return nullptr;
  auto listing = std::make_shared<const DirListing>(std::move(*entries));
  std::lock_guard lock(mu);
  // A small cache: the spool and a few folders beside it.
  if (cache.size() > 16) cache.clear();
  // If the directory changed 10 ms before the clock was read, 10,000,000 is not above 50,000,000,
  // and the next call lists again.
  cache[dir] = Cached{stamp, nanos(now) - nanos(stamp.mtime) > kRacyNanos, listing};
  return listing;
}

}  // namespace quillory::handlers
