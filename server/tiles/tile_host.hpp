// The tile host: owner of the server's current mount table. get() hands out
// the table, re-checking the mount directories at most every 250 ms by a
// cheap fingerprint (names, sizes and modification times; no contents) and
// rebuilding only when it changed; reload() rebuilds at once. publish() and
// unpublish() write and remove documents of the publish directory and
// rebuild.
//
// Thread-safety: one host is shared by every request thread. get() and
// reload() run under the host lock (directory listing and, on a rebuild,
// reading every document happen under it); tables are immutable and handed
// out as shared handles, so a request keeps the table it took until it
// ends. reloads() is read without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/intake/tile_access.hpp"
#include "server/tiles/mount_table.hpp"

namespace quillory::tile_host {

struct DirEntry {
  std::string path;
  bool exists = false;
  std::uint64_t modified = 0;  // nanoseconds since the epoch; 0 when unknown
  bool operator==(const DirEntry&) const = default;
};

struct FileEntry {
  std::string path;  // display text of dir/name
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const FileEntry&) const = default;
  auto operator<=>(const FileEntry&) const = default;
};

struct Fingerprint {
  std::vector<DirEntry> dirs;    // in the given order
  std::vector<FileEntry> files;  // "*.json" directly in those dirs, sorted
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint_in(const std::vector<std::string>& dirs);

struct Published {
  std::filesystem::path document;
  std::string cid;
  std::string endpoint;  // "{base path}/tile/{name}/"
  std::optional<std::string> error;
};

using Table = std::shared_ptr<const tile_mount::MountTable>;

class TileHost {
 public:
  using Clock = std::chrono::steady_clock;
  inline static constexpr std::chrono::milliseconds kCheckInterval{250};

  // Builds the first table from mount_dirs() (not counted as a rebuild).
  // hooks reach the deployment subsystem (hydration checks, web tiles);
  // clock is for tests.
  explicit TileHost(tile_mount::DiscoverHooks hooks = {},
                    std::function<Clock::time_point()> clock = {});

  Table get();
  Table reload();

  std::expected<Published, Refusal> publish(const tile_mount::MountDoc& doc);
  std::expected<std::filesystem::path, Refusal> unpublish(std::string_view name);

  std::uint64_t reloads() const { return reloads_.load(); }

 private:
  Table rebuild_locked(const std::vector<std::string>& dirs);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  tile_mount::DiscoverHooks hooks_;
  std::function<Clock::time_point()> clock_;
  std::mutex mu_;  // guards the three below
  Fingerprint fingerprint_;
  Clock::time_point last_check_;
  Table table_;
  std::atomic<std::uint64_t> reloads_{0};
  std::mutex publish_mu_;  // one publish or unpublish at a time
};

}  // namespace quillory::tile_host
