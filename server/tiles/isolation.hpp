// Isolated tile execution. The server never forks a copy of itself into new
// namespaces: it spawns the small program quillory-tile-sandbox, which sets
// up the namespaces single-threaded (user, mount, PID and network), writes
// the uid and gid maps of its namespaced child, mounts proc, a tmpfs /dev
// with null, zero, random and urandom and a tmpfs /tmp under the root,
// changes root, applies resource limits, closes inherited descriptors and
// loads the tile library there. The request travels on the child's standard
// input, the answer on its standard output; a call that outlives its time
// limit is killed with its whole process group.
//
// Thread-safety: every function may be called from any thread; each call
// owns its child and pipes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "server/tiles/plugin.hpp"
#include "server/tiles/tiles.hpp"

namespace quillory::tile_isolation {

template <typename T>
using Result = std::expected<T, std::string>;

struct TileConfig {
  std::string library = "/lib/libtile.so";  // inside the new root
  std::string root = "/";
  static TileConfig defaults() { return {}; }
  bool operator==(const TileConfig&) const = default;
};

// Limits of one isolated call.
struct Limits {
  std::chrono::milliseconds timeout{10000};  // TILE_SANDBOX_TIMEOUT_MS
  std::uint64_t address_space_mb = 1024;     // TILE_SANDBOX_MEMORY_MB
  std::uint64_t cpu_seconds = 10;
  std::uint64_t open_files = 64;
  std::uint64_t file_size_mb = 16;
  static Limits from_env();
};

class TileHandle {
 public:
  TileHandle() = default;
  TileHandle(pid_t pid, int to_child, int from_child) : pid(pid), to_child(to_child), from_child(from_child) {}
  TileHandle(TileHandle&& o) noexcept { *this = std::move(o); }
  TileHandle& operator=(TileHandle&& o) noexcept;
  ~TileHandle();
  void close_to_child();

  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

// The helper program: TILE_SANDBOX_BIN, else quillory-tile-sandbox beside
// the running program, else on PATH.
std::string sandbox_program();

Result<TileHandle> spawn_tile_execution(const TileConfig& config, const Limits& limits = {},
                                        const std::string& program = sandbox_program());
Result<void> write_input(TileHandle& handle, std::string_view text);
// Reads to end of file; stops and kills the child's group at the deadline
// ("timed out after N ms").
Result<std::string> read_result(TileHandle& handle,
                                std::chrono::steady_clock::time_point deadline);
// Waits for the child; kills it first if it is still running at the deadline.
Result<int> wait_child(TileHandle& handle, std::chrono::steady_clock::time_point deadline);

// The child's writer of its standard output; false when writing failed.
bool write_output_json(std::string_view text);
std::string dlerror_message();

}  // namespace quillory::tile_isolation

namespace quillory::tile_executor {

using tile_isolation::TileConfig;

std::optional<TileConfig> resolve_tile_config(std::string_view name,
                                              std::optional<std::string_view> chroots);

class TileExecutor : public plugin::Plugin {
 public:
  TileExecutor(tiles::LoadedTile tile, TileConfig config,
               tile_isolation::Limits limits = tile_isolation::Limits::from_env(),
               std::string program = tile_isolation::sandbox_program())
      : tile_(std::move(tile)), config_(std::move(config)), limits_(limits), program_(std::move(program)) {}
  std::string_view name() const override { return tile_.name; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override {
    return "Dynamically loaded tile (isolated namespace)";
  }
  plugin::PluginResult execute(const plugin::PluginInput& input) override;
  const TileConfig& config() const { return config_; }

 private:
  tiles::LoadedTile tile_;
  TileConfig config_;
  tile_isolation::Limits limits_;
  std::string program_;
};

}  // namespace quillory::tile_executor
