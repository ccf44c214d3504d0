// The gate for files the task surface shows or reads: a file is read only
// when its canonical path (symbolic links, "." and ".." resolved) lies,
// component by component, inside the canonical form of one of the roots,
// it is a regular file, and it is not larger than the caller's limit. The
// opened file's own path is checked again, so a link swapped in between the
// check and the open does not lead out, and no more than limit + 1 bytes are
// ever read. Errors are the texts people see ("… is outside the task and
// capture directories (…)", "… is a directory", "… is N bytes, over the L
// byte limit", "<path>: <os error>").
// Gate and FileCache are safe to use from several threads at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::surface {

// The limit of the file route, and of the documents the scans read.
inline constexpr std::uint64_t kFileLimit = 2097152;

struct FileText {
  std::string path;  // canonical, as displayed
  std::string text;  // invalid UTF-8 replaced by U+FFFD
};

// The file route's reader: the path text after "~" expansion, gated by the
// task roots and the capture directory (worked out again on every call).
std::expected<FileText, std::string> read_allowed(std::string_view path, std::uint64_t limit);

// The task roots followed by the capture directory.
std::vector<std::filesystem::path> surface_roots();

// What tells one version of a file from another without reading it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

class Gate {
 public:
  explicit Gate(std::vector<std::filesystem::path> roots);

  struct Read {
    std::string canonical;
    FileId id;
    // The raw bytes; none when `reuse` said the caller already has them.
    std::optional<std::string> bytes;
  };
  using Reuse = std::function<bool(const std::string& canonical, const FileId& id)>;

  std::expected<Read, std::string> read(const std::filesystem::path& p, std::uint64_t limit,
                                        const Reuse& reuse = {}) const;

 private:
  bool inside(const std::string& canonical) const;
  std::vector<std::filesystem::path> roots_;
  std::vector<std::string> canonical_roots_;
};

// Values made from a file's bytes, kept per canonical path and handed out
// again while the file's identity is unchanged.
template <class T>
class FileCache {
 public:
  explicit FileCache(std::size_t max_entries = 8192) : max_(max_entries) {}

  // The value for the file at p (read through the gate), made by make from
  // its bytes when the file is new or changed; the gate's error otherwise.
  std::expected<T, std::string> get(const Gate& gate, const std::filesystem::path& p, std::uint64_t limit,
                                    const std::function<T(std::string_view bytes)>& make) {
    std::optional<T> cached;
    auto r = gate.read(p, limit, [&](const std::string& canonical, const FileId& id) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(canonical);
      if (it == entries_.end() || !(it->second.first == id)) return false;
      cached = it->second.second;
      return true;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (!r->bytes) return std::move(*cached);
    T v = make(*r->bytes);
    std::lock_guard lock(mu_);
    if (entries_.size() >= max_) entries_.clear();
    entries_.insert_or_assign(r->canonical, std::pair<FileId, T>(r->id, v));
    return v;
  }

 private:
  std::size_t max_;
  std::mutex mu_;
  std::map<std::string, std::pair<FileId, T>> entries_;
};

}  // namespace quillory::surface
