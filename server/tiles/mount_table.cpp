/*
 * Finds mount documents in the configured directories, builds the table that requests are looked
 * up in, and loads and calls native libraries for it. discover_in reads and checks the documents;
 * adopt_libraries carries loaded libraries over from an older table, matched by cid; library_for
 * loads the rest on demand and reloads a changed file; call_cdylib runs the call on its own
 * thread. Each table's library map is guarded by libraries_mutex, and loader calls by one
 * process-wide mutex. Where both are needed, libraries_mutex is taken first, an order new code
 * must keep.
 */
#include "server/tiles/mount_table.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>

#include <fmt/core.h>

#include "abi/tile.h"
#include "abi/yeb_plugin.h"
#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/tiles/tile_answer.hpp"

namespace quillory::tile_mount {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::tile_mount"};
  return log;
}

// A value that is not valid UTF-8 counts as unset, so callers fall back to their defaults.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!qy::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The error_code overload does not throw; a missing or unreadable path simply reads as false.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// ---- settings ---------------------------------------------------------------

std::vector<std::string> mount_dirs_raw() {
  // Unset and empty differ: unset falls back to tiles/mounts if that directory exists, while an
  // empty value yields no directories.
  auto v = env("JOLV_TILE_MOUNTS");
  std::vector<std::string> out;
  if (!v) {
    if (is_dir("tiles/mounts")) out.push_back("tiles/mounts");
    return out;
  }
  std::string_view rest = *v;
  // "a: b ::c" gives "a", "b" and "c": pieces are trimmed and blank ones dropped. The last piece
  // has no colon after it, so it is added before the loop ends. A path that contains a colon
  // cannot be given.
  while (true) {
    auto colon = rest.find(':');
    auto piece = qy::text::trim(rest.substr(0, colon));
    if (!piece.empty()) out.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::string publish_dir() {
  // A blank value is treated like an unset one and falls through to the derived directory.
  if (auto v = env("JOLV_TILE_PUBLISH_DIR")) {
    auto t = qy::text::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  // Must use the raw list: mount_dirs calls this function, so calling it back would recurse
  // without end. "/srv/m:/srv/n" gives "/srv/m/published".
  auto raw = mount_dirs_raw();
  if (!raw.empty()) return (fs::path(raw.front()) / "published").string();
  return "tiles/mounts/published";
}

std::vector<std::string> mount_dirs() {
  auto dirs = mount_dirs_raw();
  auto pub = publish_dir();
  // Added last, so on a duplicate name a document in the configured directories wins over a
  // published one. The comparison is on the text of the path, not on the directory it leads to.
  if (is_dir(pub) && std::find(dirs.begin(), dirs.end(), pub) == dirs.end()) dirs.push_back(pub);
  return dirs;
}

std::string cache_dir() {
  // Read without env, so a path that is not UTF-8 is accepted here. Trimming serves only to detect
  // a blank value; the path itself is returned as it was set.
  if (const char* v = std::getenv("JOLV_TILE_LIB_CACHE")) {
    std::string s(v);
    if (!qy::text::trim(s).empty()) return s;
  }
  // The server's own state directory, never the shared temporary one:
  // copies there are opened with the loader.
  std::string state;
  // HOME=/srv/q gives /srv/q/.quillory/tile-libs; an unset or empty HOME gives
  // /var/lib/quillory/tile-libs.
  if (const char* home = std::getenv("HOME"); home && *home)
    state = (fs::path(home) / ".quillory").string();
  else
    state = "/var/lib/quillory";
  return (fs::path(state) / "tile-libs").string();
}

std::string base_path() { return env("BASE_PATH").value_or(""); }

// ---- rules ------------------------------------------------------------------

bool valid_name(std::string_view name) {
  // Together the rules make a name exactly one URL segment: no slash can occur, and since the
  // first character is a lower-case letter or digit, "." and ".." fail too. "a.b-1" passes; "-a"
  // and "A" do not.
  if (name.empty() || name.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(name[0])) return false;
  for (char c : name.substr(1))
    if (!lower_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Looks at whole segments: "a/../b" is refused, while "a..b", "a/" and the empty tail pass. A
// backslash is refused anywhere, as is a NUL byte.
bool valid_tail(std::string_view tail) {
  if (tail.find('\0') != std::string_view::npos) return false;
  if (tail.starts_with('/')) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = tail.find('/', start);
    auto seg = tail.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == ".." || seg.find('\\') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Equal bytes give equal cids. The table keys loaded libraries by this string, so a change to the
// prefix or encoding stops adopt_libraries from matching tables built before and after it.
std::string cid_of(std::string_view bytes) {
  auto digest = qy::crypto::sha256(bytes);
  std::vector<std::uint8_t> raw{0x01, 0x55, 0x12, 0x20};
  raw.insert(raw.end(), digest.begin(), digest.end());
  return "b" + qy::mf::base32_lower(raw);
}

// Uses the compact writer, so the cid depends on the document's members and not on how its file
// was laid out. An exception from the writer becomes an empty string.
std::string doc_bytes(const MountDoc& doc) {
  try {
    return write_mount_doc_compact(doc);
  } catch (...) {
    return {};
  }
}

namespace {
// A mount document is a small object: no value longer than this is read
// as one, so a paste of megabytes of JSON never becomes a tree of it.
constexpr std::size_t kPasteDocLimit = 256 * 1024;
}  // namespace

// Applies two standards. A document that is the whole text is returned whatever its protocol or
// name, so the card can show what is wrong with it; one found among other text must have the right
// protocol and a valid name.
std::optional<MountDoc> doc_from_paste(std::string_view text) {
  const std::string_view trimmed = qy::text::trim(text);
  std::string_view rest;
  if (trimmed.starts_with('{')) {
    // An object first: read once, it is either the whole text (the
    // document, whatever its protocol) or the first of the values scanned
    // below.
    std::size_t used = 0;
    // The limit is 262144 bytes. A longer object is cut off there, no longer parses, and so counts
    // as no document.
    auto doc = read_mount_doc_prefix(trimmed.substr(0, kPasteDocLimit), used);
    if (!doc) return std::nullopt;
    rest = trimmed.substr(used);
    if (qy::text::trim(rest).empty()) return *doc;
    // More text follows, so this first value must meet the stricter standard; otherwise the scan
    // goes on with the value after it.
    if (doc->protocol == kProtocol && valid_name(doc->name)) return *doc;
  } else {
    // Not an object: the text is no document whole, only values inside it
    // may be.
    auto brace = text.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    rest = text.substr(brace);
  }
  // Each round removes the value just read, so the scan advances and ends. A value with another
  // protocol is stepped over, but the first one that does not read as a mount document, such as
  // prose between two objects, ends the search.
  while (true) {
    std::size_t used = 0;
    auto doc = read_mount_doc_prefix(rest.substr(0, kPasteDocLimit), used);
    if (!doc) return std::nullopt;
    if (doc->protocol == kProtocol && valid_name(doc->name)) return *doc;
    rest.remove_prefix(used);
    if (qy::text::trim(rest).empty()) return std::nullopt;
  }
}

// ---- libraries ----------------------------------------------------------------

namespace {

// dlerror hands out a message once and then clears it, so this must be called once per failure and
// with loader_mutex held.
std::string loader_error() {
  const char* e = dlerror();
  return e ? qy::text::utf8_lossy(e) : std::string("unknown dynamic-loader error");
}

// dlerror is per thread, but a lookup and its error must not be split by
// other loader calls of this thread; keep them together here.
std::mutex& loader_mutex() {
  // Not recursive: code that holds it must not call open_library or find_symbol, nor drop the last
  // reference to a library, because the deleter locks it too. Constructors that dlopen runs in a
  // library also run while it is held.
  static std::mutex m;
  return m;
}

// A predicate the library does not export counts as false. The functions are called after
// find_symbol has released the loader mutex, so library code does not run under it here.
void read_predicates(const SharedLibrary& lib, bool& search, bool& find, bool& index) {
  auto ask = [&](const char* n) {
    auto fn = reinterpret_cast<yeb_plugin_predicate_fn>(find_symbol(lib, n));
    return fn && fn() != 0;
  };
  search = ask("yeb_plugin_has_search");
  find = ask("yeb_plugin_has_find");
  index = ask("yeb_plugin_has_index");
}

// Recognises the names load gives its copies, so that prune_copies leaves other files alone.
// "libx.so-0123456789abcdef.so" has 27 characters: the digits start at 27-19=8 and the dash sits
// at 27-20=7. The length test, at least 21, keeps these subtractions from wrapping below zero.
bool is_copy_name(std::string_view name) {
  // "{file name}-{16 hex}.so"
  if (name.size() < 1 + 1 + 16 + 3 || !name.ends_with(".so")) return false;
  auto hex = name.substr(name.size() - 3 - 16, 16);
  if (name[name.size() - 3 - 17] != '-') return false;
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cache directory, created 0700 and refused unless it is a real
// directory of this user that nobody else may write.
std::optional<fs::path> usable_cache_dir() {
  fs::path dir = cache_dir();
  std::error_code ec;
  // An error here is ignored on purpose: without a parent, the mkdir that follows fails and
  // returns nothing.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the directory fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  // Checked even after a successful mkdir, since EEXIST leads here as well and the 0700 mode
  // applies only to a new directory. 022 masks the write bits of group and others: 0755 passes,
  // 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    logger().warn("tile library cache {} refused: not a private directory of this user",
                  qy::text::debug_quoted(dir.string()));
    return std::nullopt;
  }
  return dir;
}

// Compares the full digest, while the file name carries only its first 8 bytes, so a damaged copy
// or one that merely shares the name is not loaded. False just makes load write the copy anew.
bool copy_is_sound(const fs::path& copy, const qy::crypto::Bytes& digest) {
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  auto content = qy::fs::read_file(copy);
  return content && qy::crypto::sha256(*content) == digest;
}

bool write_copy(const fs::path& dir, const std::string& file_name, const std::string& hex,
                const std::string& content, const fs::path& copy) {
  // Lies in the same directory as the copy, so the rename stays within one file system and
  // replaces the target in one step; others see the old file or the complete new one. The random
  // part keeps concurrent writers apart, and the .tmp ending keeps prune_copies from taking it for
  // a copy.
  fs::path tmp = dir / fmt::format(".{}.{}.{}.tmp", file_name, hex, qy::crypto::random_hex(8));
  // O_EXCL makes the open fail if the name already exists, so the file written is one created
  // here.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  bool ok = true;
  // write may take only part of the data, hence the offset; an interrupted call is repeated, other
  // errors give up.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Some write errors only surface at close, so a failed close also stops the rename and the
  // temporary file is removed.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), copy.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

// The returned pointer owns one dlopen reference. When its last holder lets go, the deleter closes
// the library, so a running call keeps its library loaded even after the table has replaced it.
Result<SharedLibrary> open_library(const std::string& path) {
  std::lock_guard lock(loader_mutex());
  void* h = ::dlopen(path.c_str(), RTLD_LAZY);
  if (!h) return Err(loader_error());
  return SharedLibrary(h, [](void* p) {
    std::lock_guard l(loader_mutex());
    ::dlclose(p);
  });
}

void* find_symbol(const SharedLibrary& lib, const char* name, std::string* error) {
  std::lock_guard lock(loader_mutex());
  // Clears an older message, so the text read after a failed lookup belongs to this symbol. error
  // may be null, and it is left untouched when the symbol is found.
  dlerror();
  void* s = ::dlsym(lib.get(), name);
  if (!s && error) *error = loader_error();
  return s;
}

// Prefers to open a private copy named after the file's content. Changed content gets a new path,
// so dlopen does not hand back the library already loaded from the earlier one. If a step on the
// way to the copy fails, the original path is opened instead and copy stays empty.
Result<LoadedLibrary> LoadedLibrary::load(const std::string& path, std::optional<FileStamp> stamp) {
  auto finish = [&](SharedLibrary lib, std::optional<fs::path> copy) {
    LoadedLibrary l;
    l.stamp = stamp;
    l.copy = std::move(copy);
    l.library = std::move(lib);
    read_predicates(l.library, l.has_search, l.has_find, l.has_index);
    return l;
  };
  if (auto content = qy::fs::read_file(path)) {
    auto digest = qy::crypto::sha256(*content);
    // Eight digest bytes make the 16 hex digits that is_copy_name expects; the two must change
    // together.
    std::string hex = qy::crypto::hex_encode(qy::crypto::ByteView(
        std::span<const std::uint8_t>(digest.data(), 8)));
    fs::path p(path);
    std::string file_name = p.filename().string();
    if (!file_name.empty() && qy::text::is_valid_utf8(file_name)) {
      if (auto dir = usable_cache_dir()) {
        fs::path copy = *dir / fmt::format("{}-{}.so", file_name, hex);
        // A copy whose content matches is reused; only otherwise is it written, replacing what has
        // that name.
        bool ready = copy_is_sound(copy, digest) || write_copy(*dir, file_name, hex, *content, copy);
        if (ready) {
          if (auto lib = open_library(copy.string())) {
            auto l = finish(std::move(*lib), copy);
            if ((l.has_search || l.has_find || l.has_index) && logger().enabled(qy::log::Level::info))
              logger().info("YEB plugin {} predicates: search={} find={} index={}", path, l.has_search,
                            l.has_find, l.has_index);
            return l;
          } else {
            // The copy is removed so that the next load writes a fresh one, and control falls
            // through to the original path.
            logger().warn("tile copy {} did not load: {}", qy::text::debug_quoted(copy.string()),
                          lib.error());
            ::unlink(copy.c_str());
          }
        }
      }
    }
  }
  auto lib = open_library(path);
  if (!lib) return Err(fmt::format("load {}: {}", path, lib.error()));
  return finish(std::move(*lib), std::nullopt);
}

// Deletes the copies that no entry of this map uses. A library still open elsewhere keeps working,
// because on Linux unlinking a file leaves existing mappings intact. Callers hold the mutex of the
// table that owns the map.
void prune_copies(const LibraryMap& libraries) {
  std::set<fs::path> used;
  for (const auto& [k, l] : libraries)
    if (l.copy) used.insert(l.copy->lexically_normal());
  fs::path dir = cache_dir();
  auto entries = qy::fs::list_dir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != qy::fs::EntryType::file || !is_copy_name(e.name)) continue;
    // Both sides are brought to the same lexical form; without that, "a//b" and "a/b" would differ
    // and a copy in use would be deleted.
    fs::path p = (dir / e.name).lexically_normal();
    if (!used.contains(p)) ::unlink(p.c_str());
  }
}

// ---- accounting ---------------------------------------------------------------

CpuTime parse_cpu_time(std::string_view stat) {
  // The command name stands in parentheses and may itself contain spaces or ")", so splitting
  // starts after the last one. The first piece is then the process state, field 3 of
  // /proc/self/stat, which puts user and system time, fields 14 and 15, at indexes 11 and 12.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::vector<std::string_view> pieces;
  std::string_view rest = stat.substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && qy::text::is_ascii_space(rest[i])) ++i;
    std::size_t s = i;
    while (i < rest.size() && !qy::text::is_ascii_space(rest[i])) ++i;
    if (i > s) pieces.push_back(rest.substr(s, i - s));
  }
  if (pieces.size() <= 12) return {};
  // The whole token must be a number; a stray character, a minus sign or an overflow gives 0.
  auto num = [](std::string_view t) -> std::uint64_t {
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && p == t.data() + t.size() ? n : 0;
  };
  return {num(pieces[11]), num(pieces[12])};
}

// The first line starting with "VmRSS:" decides: "VmRSS:   5120 kB" gives 5120. A missing line,
// another unit or a malformed number gives 0.
std::uint64_t parse_rss_kb(std::string_view status) {
  std::size_t start = 0;
  while (start <= status.size()) {
    auto nl = status.find('\n', start);
    std::string_view line = status.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("VmRSS:")) {
      auto rest = qy::text::trim(line.substr(6));
      if (!rest.ends_with(" kB")) return 0;
      auto n = qy::text::trim(rest.substr(0, rest.size() - 3));
      if (n.starts_with('+')) n.remove_prefix(1);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      return ec == std::errc() && p == n.data() + n.size() && !n.empty() ? v : 0;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}

// An unreadable file gives zeros, so measuring cannot make a call fail.
CpuTime proc_cpu_time() {
  auto t = qy::fs::read_file("/proc/self/stat");
  return t ? parse_cpu_time(*t) : CpuTime{};
}

std::uint64_t proc_rss_kb() {
  auto t = qy::fs::read_file("/proc/self/status");
  return t ? parse_rss_kb(*t) : 0;
}

// ---- one call -------------------------------------------------------------------

namespace {

// The order matters: symbols are resolved first, then init, invoke, copying the answer,
// free_string and destroy. Both inputs travel as C strings, so a NUL byte is refused here; it
// would silently cut the text short.
Result<TileResponse> call_plugin_abi(const SharedLibrary& lib, const std::string& op,
                                     std::string_view request) {
  if (op.find('\0') != std::string::npos) return Err("operation: nul byte found in provided data");
  if (request.find('\0') != std::string_view::npos)
    return Err("request: nul byte found in provided data");
  std::string req(request);
  std::string err;
  // The three required exports are looked up before init runs, so a missing one returns an error
  // without leaving an open handle.
  auto init = reinterpret_cast<yeb_plugin_init_fn>(find_symbol(lib, "yeb_plugin_init", &err));
  if (!init) return Err("yeb_plugin_init: " + err);
  auto invoke = reinterpret_cast<yeb_plugin_invoke_fn>(find_symbol(lib, "yeb_plugin_invoke", &err));
  if (!invoke) return Err("yeb_plugin_invoke: " + err);
  auto free_string =
      reinterpret_cast<yeb_plugin_free_string_fn>(find_symbol(lib, "yeb_plugin_free_string", &err));
  if (!free_string) return Err("yeb_plugin_free_string: " + err);
  // Optional: a library without this export is still called, and its handle is simply not
  // destroyed.
  auto destroy = reinterpret_cast<yeb_plugin_destroy_fn>(find_symbol(lib, "yeb_plugin_destroy"));
  bool search = false, find = false, index = false;
  read_predicates(lib, search, find, index);
  logger().debug("YEB plugin predicates: search={} find={} index={}", search, find, index);

  void* handle = init("{}");
  if (!handle) return Err("yeb_plugin_init returned null");
  // The figures cover the whole process, not this thread, so work done by other threads during the
  // call is included.
  auto cpu0 = proc_cpu_time();
  auto rss0 = proc_rss_kb();
  auto t0 = std::chrono::steady_clock::now();
  char* answer = invoke(handle, op.c_str(), req.c_str());
  auto wall = std::chrono::steady_clock::now() - t0;
  auto cpu1 = proc_cpu_time();
  auto rss1 = proc_rss_kb();
  if (logger().enabled(qy::log::Level::debug)) {
    // Stops at zero where an unsigned subtraction would wrap: memory falling from 900 to 700 kB
    // reports 0. Growth only is measured.
    auto diff = [](std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; };
    std::uint64_t ticks = diff(cpu0.user, cpu1.user) + diff(cpu0.system, cpu1.system);
    logger().debug(
        "YEB plugin invoke measured: op={} wall_ms={} cpu_ticks={} cpu_us={} rss_kb={} delta_kb={}",
        qy::text::utf8_lossy(op), std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(),
        ticks, ticks * 10, rss1, diff(rss0, rss1));
  }
  std::optional<std::string> text;
  if (answer) {
    // Copied before the memory goes back to the library that allocated it; what follows uses only
    // the copy.
    text = std::string(answer);
    free_string(answer);
  }
  // Runs before the null and UTF-8 checks, so those error returns release the handle too.
  if (destroy) destroy(handle);
  if (!text) return Err(fmt::format("yeb_plugin_invoke({}) returned null", op));
  if (!qy::text::is_valid_utf8(*text)) return Err("plugin output: invalid utf-8 sequence");
  return interpret_output(*text);
}

// This ABI has no handle, so there is nothing to set up or destroy. The exports are resolved and
// tile_ping has to answer 1 before tile_render is called.
Result<TileResponse> call_tile_abi(const SharedLibrary& lib, std::string_view request) {
  if (request.find('\0') != std::string_view::npos)
    return Err("request: nul byte found in provided data");
  std::string req(request);
  std::string err;
  auto ping = reinterpret_cast<tile_ping_fn>(find_symbol(lib, "tile_ping", &err));
  if (!ping) return Err("tile_ping: " + err);
  if (ping() != 1) return Err("tile_ping did not return 1");
  auto render = reinterpret_cast<tile_render_fn>(find_symbol(lib, "tile_render", &err));
  if (!render) return Err("tile_render: " + err);
  auto free_result = reinterpret_cast<tile_free_result_fn>(find_symbol(lib, "tile_free_result", &err));
  if (!free_result) return Err("tile_free_result: " + err);
  char* answer = render(req.c_str());
  if (!answer) return Err("tile returned null");
  // The copy has to be made before free_result ends the life of the library's buffer.
  std::string text(answer);
  free_result(answer);
  if (!qy::text::is_valid_utf8(text)) return Err("tile output: invalid utf-8 sequence");
  return interpret_output(text);
}

}  // namespace

// The presence of op decides, not its content: an empty but present op still selects the plug-in
// ABI.
Result<TileResponse> render_cdylib(const SharedLibrary& lib, const std::optional<std::string>& op,
                                   std::string_view request) {
  return op ? call_plugin_abi(lib, *op, request) : call_tile_abi(lib, request);
}

// ---- the table --------------------------------------------------------------------

namespace {

// Yields the inside of a JSON string, for pasting between quotes that are already there: /a"b
// becomes /a\"b. Invalid UTF-8 is replaced and so does not throw.
std::string json_escaped(const std::string& s) {
  std::string q = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return q.substr(1, q.size() - 2);
}

// A problem found here does not drop the mount. discover_in stores it in Mount::error, so the name
// stays taken and requests to it get a 502 with this text. The last branch takes whatever kind is
// left, so a new provider kind needs its own branch before it.
std::optional<std::string> provider_problem(const Provider& p) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using P = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<P, BuiltinProvider>) {
          if (x.route.empty() || x.route[0] != '/')
            return fmt::format("builtin route '{}' must start with /", x.route);
        } else if constexpr (std::is_same_v<P, CdylibProvider>) {
          // Opened only to test the exports and closed again on leaving the branch; calls later go
          // through library_for. The plug-in predicates are looked up for the log but not called.
          auto lib = open_library(x.path);
          if (!lib) return fmt::format("load {}: {}", x.path, lib.error());
          std::vector<const char*> want =
              x.op ? std::vector<const char*>{"yeb_plugin_init", "yeb_plugin_invoke", "yeb_plugin_free_string"}
                   : std::vector<const char*>{"tile_ping", "tile_render", "tile_free_result"};
          std::string missing;
          // Collects the missing names so that one message lists them together.
          for (auto n : want)
            if (!find_symbol(*lib, n)) missing += (missing.empty() ? "" : ", ") + std::string(n);
          if (!missing.empty())
            return fmt::format("missing exports for the {} ABI: {}", x.op ? "plugin" : "tile", missing);
          if (x.op) {
            std::string have;
            for (auto n : {"yeb_plugin_has_search", "yeb_plugin_has_find", "yeb_plugin_has_index"})
              if (find_symbol(*lib, n)) have += (have.empty() ? "" : ", ") + std::string(n);
            if (!have.empty() && logger().enabled(qy::log::Level::info))
              logger().info("YEB plugin {} supports optional predicates: {}", x.path, have);
          }
        } else if constexpr (std::is_same_v<P, ExecProvider>) {
          if (x.command.empty()) return std::string("exec provider has an empty command");
        } else if constexpr (std::is_same_v<P, HttpProvider>) {
          if (!x.base.starts_with("http://") && !x.base.starts_with("https://"))
            return fmt::format("http base '{}' must be an http(s) URL", x.base);
        } else {
          if (x.dir.empty() || x.dir[0] != '/') return fmt::format("static dir '{}' must be absolute", x.dir);
          // discover_in expands only ${MOUNT_DIR}, so another variable in the document is still
          // here as text.
          if (x.dir.find("${") != std::string::npos)
            return fmt::format("static dir '{}' has an unexpanded variable", x.dir);
        }
        return std::nullopt;
      },
      p.v);
}

void sort_mounts(std::vector<Mount>& m) {
  std::stable_sort(m.begin(), m.end(), [](const Mount& a, const Mount& b) { return a.doc.name < b.doc.name; });
}

}  // namespace

// One bad file or directory does not stop the scan: its problem goes to errors and the loop moves
// on. Directories are read in the order given, which decides who wins a duplicate name.
std::shared_ptr<MountTable> MountTable::discover_in(const std::vector<std::string>& dirs,
                                                    const DiscoverHooks& hooks) {
  auto t = std::make_shared<MountTable>();
  t->dirs = dirs;
  for (const auto& dir : dirs) {
    if (!is_dir(dir)) {
      t->errors.push_back(fmt::format("mounts dir not found: {}", dir));
      continue;
    }
    auto entries = qy::fs::list_dir(dir);
    if (!entries) {
      t->errors.push_back(fmt::format("cannot read {}: {}", dir, entries.error()));
      continue;
    }
    for (const auto& e : *entries) {
      fs::path file = fs::path(dir) / e.name;
      if (file.extension() != ".json") continue;
      std::string where = file.string();
      auto text = qy::fs::read_file(file);
      std::optional<std::string> problem;
      std::optional<MountDoc> doc;
      if (!text) {
        problem = "read: " + text.error();
      } else if (!qy::text::is_valid_utf8(*text)) {
        problem = "read: stream did not contain valid UTF-8";
      } else {
        std::string body = *text;
        std::string parent = json_escaped(file.parent_path().string());
        // Expansion works on the raw text before parsing, which is why parent was JSON-escaped. In
        // /srv/m/a.json, "${MOUNT_DIR}/x.so" becomes "/srv/m/x.so"; 12 is the length of the
        // variable. Stepping past the inserted text keeps a path that itself contains the variable
        // from being expanded again without end.
        for (std::size_t at = 0; (at = body.find("${MOUNT_DIR}", at)) != std::string::npos;) {
          body.replace(at, 12, parent);
          at += parent.size();
        }
        // The checks run in sequence and the first failure is the one reported. Hydration is
        // checked only if the caller supplied a validator.
        auto read = read_mount_doc(body);
        if (!read) problem = "parse: " + read.error();
        else if (read->protocol != kProtocol)
          problem = fmt::format("protocol '{}' is not {}", read->protocol, kProtocol);
        else if (!valid_name(read->name))
          problem = fmt::format("invalid mount name '{}'", read->name);
        else if (hooks.validate_hydration) {
          auto issues = hooks.validate_hydration(read->hydration);
          if (!issues.empty()) {
            std::string joined;
            for (const auto& i : issues) joined += (joined.empty() ? "" : "; ") + i;
            problem = "hydration: " + joined;
          }
        }
        if (!problem) doc = std::move(*read);
      }
      if (problem) {
        t->errors.push_back(fmt::format("{}: {}", where, *problem));
        continue;
      }
      Mount m;
      // The provider check and the cid both read doc, so they have to come before it is moved into
      // the mount.
      m.error = provider_problem(doc->provider);
      // Computed after expansion, so the same file placed in two directories gets different cids
      // if it uses ${MOUNT_DIR}.
      m.cid = cid_of(doc_bytes(*doc));
      m.origin = file;
      m.doc = std::move(*doc);
      if (t->find(m.doc.name)) {
        t->errors.push_back(fmt::format("duplicate mount '{}' in {} (first one wins)", m.doc.name, where));
        continue;
      }
      t->mounts.push_back(std::move(m));
    }
    sort_mounts(t->mounts);
  }
  // Generated tiles come after the documents, so a document on disk keeps its name. The generated
  // tile is then marked as shadowed and a note is left, not an error.
  if (hooks.web_tiles) {
    auto gen = hooks.web_tiles();
    t->notes.insert(t->notes.end(), gen.notes.begin(), gen.notes.end());
    t->web_tiles = std::move(gen.tiles);
    for (auto& d : gen.docs) {
      if (t->find(d.name)) {
        for (auto& w : t->web_tiles)
          if (w.name == d.name) {
            w.shadowed = true;
            break;
          }
        t->notes.push_back(
            fmt::format("web tile '{}' skipped: a mount document already owns that name", d.name));
        continue;
      }
      Mount m;
      m.cid = cid_of(doc_bytes(d));
      // Has to be read before the document is moved on the next line.
      m.origin = d.source;
      m.doc = std::move(d);
      t->mounts.push_back(std::move(m));
    }
  }
  sort_mounts(t->mounts);
  return t;
}

// The pointer leads into the mounts vector, so it holds only while the table lives and the vector
// is not changed.
const Mount* MountTable::find(std::string_view name) const {
  for (const auto& m : mounts)
    if (m.doc.name == name) return &m;
  return nullptr;
}

// Lets a new table keep libraries already loaded for unchanged documents, so a reload does not
// load them again. The entries are copied and both tables then share the same handles.
void MountTable::adopt_libraries(MountTable& fresh, const MountTable& old) {
  std::set<std::string> cids;
  for (const auto& m : fresh.mounts) cids.insert(m.cid);
  {
    // The old table is locked before the fresh one. The block ends before pruning, so the old
    // table is not blocked during the file work.
    std::scoped_lock lock(old.libraries_mutex);
    std::lock_guard lock2(fresh.libraries_mutex);
    for (const auto& [k, l] : old.libraries)
      if (cids.contains(k) && !fresh.libraries.contains(k)) fresh.libraries.emplace(k, l);
    // An entry whose cid no longer belongs to a mount is dropped here; its copy on disk goes with
    // the pruning below.
    std::erase_if(fresh.libraries, [&](const auto& kv) { return !cids.contains(kv.first); });
  }
  std::lock_guard lock(fresh.libraries_mutex);
  prune_copies(fresh.libraries);
}

// Sees only libraries that were already loaded or adopted, and takes the first match in map order.
// The shared pointer keeps the library open after the lock is released.
SharedLibrary MountTable::yeb_search_library() const {
  std::lock_guard lock(libraries_mutex);
  for (const auto& [k, l] : libraries)
    if (l.has_search) return l.library;
  return nullptr;
}

Result<SharedLibrary> MountTable::library_for(const Mount& mount) const {
  const auto* c = std::get_if<CdylibProvider>(&mount.doc.provider.v);
  if (!c) return Err("not a cdylib mount");
  // Held through the load as well, so two requests cannot load the same library twice and the
  // iterator below stays valid. Other callers of this table's libraries wait meanwhile.
  std::lock_guard lock(libraries_mutex);
  // Taken before the file is read: if the file changes during loading, the stored stamp is already
  // out of date and the next call reloads.
  auto stamp = qy::fs::file_stamp(c->path);
  auto& libs = libraries;
  auto it = libs.find(mount.cid);
  if (it != libs.end() && it->second.stamp == stamp) return it->second.library;
  auto loaded = LoadedLibrary::load(c->path, stamp);
  // On failure the old entry stays, but it is not handed out; its stamp still differs, so the next
  // call tries again.
  if (!loaded) return Err(loaded.error());
  // Taken before loaded is moved into the map below.
  SharedLibrary lib = loaded->library;
  if (it != libs.end()) {
    if (logger().enabled(qy::log::Level::info))
      logger().info("tile {}: reloaded {} -> {}", mount.doc.name,
                    it->second.copy ? qy::text::debug_quoted(it->second.copy->string()) : "None", c->path);
    // Requests still using the earlier library hold their own reference, so it is closed only when
    // the last of them ends.
    it->second = std::move(*loaded);
  } else {
    libs.emplace(mount.cid, std::move(*loaded));
  }
  prune_copies(libs);
  return lib;
}

Result<TileResponse> MountTable::call_cdylib(const Mount& mount, const TileRequest& request) const {
  const auto* c = std::get_if<CdylibProvider>(&mount.doc.provider.v);
  if (!c) return Err("not a cdylib mount");
  auto lib = library_for(mount);
  if (!lib) return Err(lib.error());
  std::string json = request.to_json();
  // The lambda owns its copy of the library pointer, which keeps the code loaded until the call
  // returns. get waits for the thread and rethrows its exception here; a thread that could not be
  // started is reported the same way.
  try {
    // The library runs on a thread of its own, never on the caller's.
    return std::async(std::launch::async, [lib = *lib, op = c->op, json] {
             return render_cdylib(lib, op, json);
           }).get();
  } catch (const std::exception& e) {
    return Err(fmt::format("tile task: {}", e.what()));
  }
}

nlohmann::json mount_json(const Mount& m) {
  const auto& d = m.doc;
  nlohmann::json j;
  j["name"] = d.name;
  j["title"] = d.title;
  j["version"] = d.version;
  j["description"] = d.description;
  j["protocol"] = d.protocol;
  j["source"] = d.source;
  j["cid"] = m.cid;
  // provider_json returns the ordered JSON type; passing through text converts it to the plain one
  // used here.
  j["provider"] = nlohmann::json::parse(provider_json(d.provider).dump());
  j["provider_kind"] = std::string(d.provider.kind());
  j["provider_detail"] = d.provider.detail();
  // Taken from the written document so that these lists have the same form as there. A member the
  // writer omitted comes out as null, because operator[] adds it.
  auto full = nlohmann::json::parse(doc_bytes(d));
  j["a11y"] = full["a11y"];
  j["tags"] = full["tags"];
  j["hydration"] = full["hydration"];
  // Without the BASE_PATH prefix; a caller that needs a full link has to add it.
  j["endpoint"] = "/tile/" + d.name;
  j["origin"] = qy::text::utf8_lossy(m.origin.string());
  j["auth"] = d.auth ? nlohmann::json(*d.auth) : nlohmann::json(nullptr);
  j["forward_auth"] = d.forward_auth;
  j["error"] = m.error ? nlohmann::json(*m.error) : nlohmann::json(nullptr);
  return j;
}

}  // namespace quillory::tile_mount
