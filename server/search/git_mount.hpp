// The git mount cache: the configured git working trees ("mounts") with
// their branch and commit, file rows (one per indexed or read file) and
// cached directory listings, both bounded by least-recently-used eviction
// and kept between runs in one JSON-lines file (GIT_MOUNT_CACHE, else
// "git_mount_cache.jsonl" in the spool).
//
// One instance serves the process (get_cache); every operation on it runs
// while the caller holds the access get_cache gives, file work included.
// warm_index walks on a private instance without the lock and takes it only
// to merge. Reads and listings stay inside the canonical mount root: a
// committed symbolic link cannot reach files outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/search/search_core.hpp"

namespace quillory::git_mount {

struct GitMountInfo {
  std::string id;
  std::string root;  // canonical
  std::string name;
  std::optional<std::string> head_commit;
  std::optional<std::string> branch;
};

struct GitFileEntry {
  std::string path;
  std::string repo_root;
  std::string rel_path;
  std::string name;
  std::string ext;
  std::uint64_t size = 0;
  std::optional<std::string> head_commit;
  std::optional<std::string> branch;
  bool is_submodule = false;
  std::vector<std::string> submodule_chain;
  std::uint64_t mtime = 0;
  std::string mount_id;
  std::uint64_t last_accessed = 0;
  std::uint64_t access_count = 0;
  // Lower-case copies for the name search, made when the row is stored
  // (not written to the cache file).
  std::string lower_name;
  std::string lower_rel;
};

struct DirEntry {
  std::string name;
  std::string rel_path;
  bool is_dir = false;
  bool is_submodule = false;
  std::uint64_t size = 0;
  std::string ext;
};

struct DirCacheEntry {
  std::string mount_id;
  std::string rel_path;
  std::vector<DirEntry> entries;
  std::uint64_t cached_at = 0;
};

struct ContentHit {
  const GitFileEntry* row;
  std::string excerpt;
};
struct ContentHits {
  std::vector<ContentHit> hits;
  bool truncated = false;
};

// Cache file lines (compact, declared field order) and their readers.
std::string write_file_row(const GitFileEntry& e);
std::string write_listing(const DirCacheEntry& d);
std::optional<GitFileEntry> read_file_row(std::string_view line);
std::optional<DirCacheEntry> read_listing(std::string_view line);

// HEAD of the repository whose ".git" directory is inside dir. References
// are followed only below "refs/" (loose files, then packed-refs), at most
// 8 symbolic steps.
std::optional<std::string> git_head_commit(const std::string& dir);
std::optional<std::string> git_branch(const std::string& dir);

std::string row_key(std::string_view mount_id, std::string_view rel_path);

class GitMountCache {
 public:
  // Mounts from the search configuration, rows from the cache file.
  static GitMountCache make();
  // Mounts from the given roots instead (the warm-up after a save).
  static GitMountCache make_with_roots(const std::vector<std::string>& roots);

  void set_mounts(const std::vector<std::string>& roots);
  void evict_lru();
  // Writes the file only when the cache changed; an error names the
  // failed write.
  std::expected<void, std::string> flush_to_disk();
  nlohmann::json stats() const;
  const GitFileEntry* get_file_entry(std::string_view mount_id, std::string_view rel_path) const;

  std::pair<std::uint64_t, std::uint64_t> index_all(std::uint64_t max);
  std::vector<DirEntry> list_dir(std::string_view mount_id, std::string_view rel_path);
  // The whole file as UTF-8 text (locate_file, read, then note_access).
  std::optional<std::string> read_file(std::string_view mount_id, std::string_view rel_path);
  // The real path of a regular file inside the mount; none for anything
  // else. Nothing is read or counted.
  std::optional<std::string> locate_file(std::string_view mount_id, std::string_view rel_path) const;
  // One access of a file locate_file found and that was shown (a row for it
  // when it has none).
  void note_access(std::string_view mount_id, std::string_view rel_path, const std::string& real);

  std::vector<const GitFileEntry*> search_names_indexed(std::string_view query, std::size_t limit) const;
  ContentHits search_content_bounded(std::string_view query, std::size_t limit, search_core::MatchMode mode, std::uint64_t file_budget,
                                     std::uint64_t byte_budget,
                                     const std::unordered_set<std::string>& exclude) const;

  // Adds rows and listings whose keys are new and whose mount is still
  // mounted with the same root (the warm-up's merge).
  void merge_from(GitMountCache&& other);

  const std::unordered_map<std::string, GitMountInfo>& mounts() const { return mounts_; }
  const std::unordered_map<std::string, GitFileEntry>& files() const { return files_; }
  const std::unordered_map<std::string, DirCacheEntry>& dirs() const { return dirs_; }
  const std::string& cache_path() const { return cache_path_; }
  // Grows with every set_mounts: a warm-up merges only into the mounts it
  // walked.
  std::uint64_t generation() const { return generation_; }
  bool dirty() const { return dirty_; }
  std::uint64_t max_files() const { return max_files_; }
  std::uint64_t max_dirs() const { return max_dirs_; }

  // Tests: put rows in directly, move the clocks.
  void put_row(GitFileEntry e);
  void set_bounds(std::uint64_t max_files, std::uint64_t max_dirs) { max_files_ = max_files, max_dirs_ = max_dirs; }

 private:
  GitMountCache() = default;
  void load_file();
  void store(std::string key, GitFileEntry e);
  void after_touch();
  std::optional<std::string> contained(const GitMountInfo& m, std::string_view rel) const;

  std::string cache_path_;
  std::uint64_t last_flush_ = 0;  // monotonic seconds
  std::unordered_map<std::string, GitMountInfo> mounts_;
  std::unordered_map<std::string, GitFileEntry> files_;
  std::unordered_map<std::string, DirCacheEntry> dirs_;
  bool dirty_ = false;
  std::uint64_t max_files_ = 0;
  std::uint64_t max_dirs_ = 2000;
  std::uint64_t generation_ = 0;
  // Bumped whenever rows come or go; the name index follows it.
  std::uint64_t rows_version_ = 0;
  struct NameIndex {
    struct Item {
      std::uint32_t name_off, name_len, rel_off, rel_len;
      const GitFileEntry* row;
    };
    std::uint64_t version = ~std::uint64_t{0};
    std::string text;  // every row's lower-case name and path, packed
    std::vector<Item> items;
  };
  mutable NameIndex names_;
};

// Exclusive access to the process-wide cache.
class CacheAccess {
 public:
  GitMountCache* operator->() { return cache_; }
  GitMountCache& operator*() { return *cache_; }
  void release() { lock_.unlock(); }

 private:
  friend CacheAccess get_cache();
  CacheAccess(std::unique_lock<std::mutex> l, GitMountCache* c) : lock_(std::move(l)), cache_(c) {}
  std::unique_lock<std::mutex> lock_;
  GitMountCache* cache_;
};
CacheAccess get_cache();

// Walks the configured mounts (or the given roots) on a private instance
// and merges new rows. Call without holding the cache. Gives (files
// recorded, directories seen).
std::pair<std::uint64_t, std::uint64_t> warm_index(std::uint64_t max);
std::pair<std::uint64_t, std::uint64_t> warm_index(std::uint64_t max, const std::vector<std::string>& roots);

// Clocks (seconds): wall time for rows and listings, a monotonic count for
// flushes. Tests may replace them; nullptr restores the real ones.
void set_clocks_for_tests(std::function<std::uint64_t()> wall, std::function<std::uint64_t()> mono);
// Tests: forget the process-wide cache (the next get_cache makes a new one).
void reset_for_tests();

}  // namespace quillory::git_mount
