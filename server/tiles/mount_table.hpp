// The mount table: every mount document of the mount directories, checked
// and given a content identifier, plus the generated web tiles, and the
// loaded shared objects its cdylib mounts use. Also the shared routines of
// the tile mounts: directory settings, name and tail rules, canonical
// document bytes and their identifier, documents inside pastes, file
// stamps, and the loading and calling of plug-in and tile libraries.
//
// Thread-safety: a table is immutable after discover_in except for its
// `libraries` map, which is guarded by `libraries_mutex`; any number of
// threads may read a table and call its mounts at once. Tables are shared
// through std::shared_ptr; a call keeps the table (and the library) alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {

// ---- settings (read from the environment at every call) -------------------

std::vector<std::string> mount_dirs_raw();  // JOLV_TILE_MOUNTS or "tiles/mounts"
std::string publish_dir();
std::vector<std::string> mount_dirs();  // raw list + publish dir when it exists
// JOLV_TILE_LIB_CACHE (untrimmed, when not blank), else "tile-libs" under the
// server's state directory ($HOME/.quillory, else /var/lib/quillory).
std::string cache_dir();
std::string base_path();

// ---- small rules -----------------------------------------------------------

bool valid_name(std::string_view name);
bool valid_tail(std::string_view tail);
// "b" + base32(01 55 12 20 + sha256(bytes)).
std::string cid_of(std::string_view bytes);
// Compact canonical bytes of a document.
std::string doc_bytes(const MountDoc& doc);
// The mount document of a paste: the whole text when it is one, else the
// first value inside it that is one (protocol and name valid); values longer
// than 256 KiB are not read as documents.
std::optional<MountDoc> doc_from_paste(std::string_view text);

using qy::fs::FileStamp;

// ---- loaded libraries ------------------------------------------------------

// An opened shared object; dlclose runs when the last holder lets go.
using SharedLibrary = std::shared_ptr<void>;
// Opens with RTLD_LAZY; the error is the loader's text.
Result<SharedLibrary> open_library(const std::string& path);
// dlsym; nullptr when missing (the loader's text in *error when given).
void* find_symbol(const SharedLibrary& lib, const char* name, std::string* error = nullptr);

struct LoadedLibrary {
  std::optional<FileStamp> stamp;
  std::optional<std::filesystem::path> copy;
  SharedLibrary library;
  bool has_search = false;
  bool has_find = false;
  bool has_index = false;

  // Loads through a content-addressed copy in cache_dir(), falling back to
  // the file itself; "load {path}: {loader error}" when neither opens.
  static Result<LoadedLibrary> load(const std::string& path, std::optional<FileStamp> stamp);
};

using LibraryMap = std::map<std::string, LoadedLibrary>;

// Deletes copies in cache_dir() (names of the copy form only) that no entry
// of the map uses. The caller holds the map's lock.
void prune_copies(const LibraryMap& libraries);

// One call through the plug-in ABI (op present) or the tile ABI; blocks.
Result<TileResponse> render_cdylib(const SharedLibrary& lib, const std::optional<std::string>& op,
                                   std::string_view request);

struct CpuTime {
  std::uint64_t user = 0, system = 0;  // clock ticks
};
CpuTime proc_cpu_time();
std::uint64_t proc_rss_kb();
// The parsers behind them, for texts of /proc/self/stat and /proc/self/status.
CpuTime parse_cpu_time(std::string_view stat);
std::uint64_t parse_rss_kb(std::string_view status);

// ---- the table -------------------------------------------------------------

struct Mount {
  MountDoc doc;
  std::string cid;
  std::filesystem::path origin;
  std::optional<std::string> error;
};

// A web tile as the table needs it; the web-tile reader owns the rest.
struct WebTileEntry {
  std::string name;
  bool shadowed = false;
  nlohmann::json data;  // the reader's own description, kept as given
};

struct GeneratedTiles {
  std::vector<MountDoc> docs;
  std::vector<WebTileEntry> tiles;
  std::vector<std::string> notes;
};

// What discovery needs of the deployment subsystem; empty functions mean
// "no problems" and "no web tiles".
struct DiscoverHooks {
  std::function<std::vector<std::string>(const std::vector<HydrationSlot>&)> validate_hydration;
  std::function<GeneratedTiles()> web_tiles;
};

class MountTable {
 public:
  std::vector<Mount> mounts;
  std::vector<std::string> dirs;
  std::vector<std::string> errors;
  std::vector<std::string> notes;
  std::vector<WebTileEntry> web_tiles;

  mutable std::mutex libraries_mutex;
  mutable LibraryMap libraries;  // guarded by libraries_mutex; keyed by mount cid

  static std::shared_ptr<MountTable> discover_in(const std::vector<std::string>& dirs,
                                                 const DiscoverHooks& hooks = {});
  const Mount* find(std::string_view name) const;

  // Carries still valid libraries of old into fresh, then prunes copies.
  static void adopt_libraries(MountTable& fresh, const MountTable& old);
  SharedLibrary yeb_search_library() const;

  // The library of a cdylib mount: reused while the file's stamp is
  // unchanged, reloaded (and copies pruned) when it changed.
  Result<SharedLibrary> library_for(const Mount& mount) const;
  // library_for, then render_cdylib on a blocking thread of its own.
  Result<TileResponse> call_cdylib(const Mount& mount, const TileRequest& request) const;
};

// The JSON description of one mount for the tile API (members sorted).
nlohmann::json mount_json(const Mount& mount);

}  // namespace quillory::tile_mount
