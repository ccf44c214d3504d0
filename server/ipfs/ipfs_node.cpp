/*
 * Keeps the list of pinned root CIDs in the repository's pins.json and measures the block store.
 * pin() walks a tree with closure(), and both pin() and unpin() load the whole list, change it,
 * write it back and drop the cached statistics. pins_lock() spans each such cycle; read_pins() and
 * write_pins() do not take it themselves. The statistics cache has its own lock, which may be
 * taken while pins_lock() is held but is released before stats() asks for the pins.
 */
#include "server/ipfs/ipfs_node.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"

namespace quillory::ipfs_node {

namespace fsys = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ipfs_node"};
  return log;
}

// Any four public gateways serving "/ipfs/{cid}" with the raw-block form.
constexpr std::string_view kDefaultGateways =
    "https://ipfs.io,https://dweb.link,https://w3s.link,https://gateway.pinata.cloud";

// Longest age at which stats() still returns the cached figures, counted from the end of the walk
// that produced them.
constexpr auto kStatsTtl = std::chrono::seconds(15);

struct StatsCache {
  std::mutex lock;
  std::optional<std::pair<std::chrono::steady_clock::time_point, Stats>> entry;
};

StatsCache& stats_cache() {
  static StatsCache c;
  return c;
}

// Reads 64 bits and checks the range before narrowing: 4294967296 is reported as an error, where a
// plain cast would turn it into 0.
bool read_u32(qy::json::Reader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!r.read_u64(v, "u32")) return false;
  if (v > UINT32_MAX)
    return r.fail_here(fmt::format("invalid value: integer `{}`, expected u32", v));
  out = static_cast<std::uint32_t>(v);
  return true;
}

void write_u32(qy::json::Writer& w, const std::uint32_t& v) { w.u64(v); }

const qy::json::Record<PinEntry>& entry_record() {
  static const qy::json::Record<PinEntry> r{"PinEntry", {
      qy::json::required("cid", &PinEntry::cid),
      qy::json::required("pinned_at", &PinEntry::pinned_at),
      qy::json::required("blocks", &PinEntry::blocks),
      qy::json::required("bytes", &PinEntry::bytes),
      qy::json::required("source", &PinEntry::source),
  }};
  return r;
}

// One description serves both encode_pin_file() and decode_pin_file(), so a change to a member
// here alters what is written and what is accepted from existing files alike.
const qy::json::Record<PinFile>& file_record() {
  static const qy::json::Record<PinFile> r{"PinFile", {
      qy::json::custom("version", &PinFile::version, qy::json::Presence::required,
                       qy::json::CustomFns<std::uint32_t>{read_u32, write_u32, nullptr, "u32"}),
      qy::json::required("pins", &PinFile::pins, entry_record()),
  }};
  return r;
}

fsys::path pins_path(const fsys::path& repo) { return repo / "pins.json"; }

// The pins file for a change: absent is an empty list; a file that exists
// but cannot be read or parsed is an error, so that the change does not
// replace it with a list that has lost every earlier pin.
std::expected<std::vector<PinEntry>, std::string> load_for_change() {
  auto repo = ipfs::repo_root();
  // An empty list is enough here: with no repository, write_pins() reports the error when a change
  // is to be saved.
  if (!repo) return std::vector<PinEntry>{};
  auto path = pins_path(*repo);
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link counts as existing and ends in a read
  // error instead of passing for an empty list.
  auto st = fsys::symlink_status(path, ec);
  if (ec || !fsys::exists(st)) return std::vector<PinEntry>{};
  auto text = qy::fs::read_file(path);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}; it is kept as it is", path.string(),
                                       text.error()));
  auto file = decode_pin_file(*text);
  if (!file)
    return std::unexpected(fmt::format("cannot parse {}: {}; it is kept as it is", path.string(),
                                       file.error()));
  return std::move(file->pins);
}

// The process id separates processes and the counter separates calls within one, so two writers do
// not share a temporary file.
std::string unique_temp_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("tmp-{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

// Not recursive: code that holds it must use read_pins(), since pins(), is_pinned(), pin() and
// unpin() lock it again and would deadlock.
std::mutex& pins_lock() {
  static std::mutex m;
  return m;
}

std::string encode_pin_file(const PinFile& file) { return file_record().write_pretty(file); }

std::expected<PinFile, std::string> decode_pin_file(std::string_view text) {
  return file_record().read(text);
}

// For reading only: an unreadable or unparsable file gives an empty list. A change must start from
// load_for_change(), or saving it would wipe the earlier pins.
std::vector<PinEntry> read_pins() {
  auto repo = ipfs::repo_root();
  if (!repo) return {};
  auto path = pins_path(*repo);
  auto text = qy::fs::read_file(path);
  if (!text) return {};
  auto file = decode_pin_file(*text);
  if (!file) {
    logger().error("📦 pins: cannot parse {}: {}", path.string(), file.error());
    return {};
  }
  return std::move(file->pins);
}

// Writes the complete list to a temporary file and renames it over the old one, so a reader sees
// either the old list or the new one. Hold pins_lock() from loading to here, otherwise a
// concurrent change is lost.
std::expected<void, std::string> write_pins(const std::vector<PinEntry>& list) {
  auto repo = ipfs::repo_root();
  if (!repo) return std::unexpected(std::string("no IPFS repo configured"));
  std::string text;
  try {
    text = encode_pin_file(PinFile{1, list});
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot encode pins: {}", e.what()));
  }
  auto target = pins_path(*repo);
  auto tmp = target;
  // "pins.json" becomes for instance "pins.tmp-4242-0" in the same folder, which keeps the rename
  // within one file system.
  tmp.replace_extension(unique_temp_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), qy::text::last_os_error()));
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close counts as a failed write, but an earlier write error is kept because it is the
  // first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), qy::text::os_error_text(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("cannot rename into {}: {}", target.string(), qy::text::os_error_text(err)));
  }
  return {};
}

// Depth-first walk with its own stack, so a deep tree does not use up the call stack. An absent
// block, even the root, is listed in `missing` and is not an error; an invalid root CID or a block
// whose links cannot be read is.
std::expected<Closure, std::string> closure(std::string_view root) {
  if (!qy::mf::parse_cid(root)) return std::unexpected(fmt::format("invalid CID: {}", root));
  Closure c;
  std::unordered_set<std::string> seen;
  std::vector<std::string> stack{std::string(root)};
  while (!stack.empty()) {
    std::string cid = std::move(stack.back());
    stack.pop_back();
    // A block linked from several places is visited once, so `present` and `bytes` count it once.
    // It also filters the duplicates that the push below lets in.
    if (!seen.insert(cid).second) continue;
    // The CID is inserted before the test, so exactly kWalkBudget distinct blocks are handled and
    // the next one sets `truncated`.
    if (seen.size() > kWalkBudget) {
      c.truncated = true;
      break;
    }
    auto block = ipfs::ipfs_cat(cid);
    if (!block) {
      // The links of an absent block are unknown, so the number of missing blocks is a lower
      // bound.
      c.missing.push_back(std::move(cid));
      continue;
    }
    c.bytes += block->size();
    auto links = ipfs::dag_links(cid, *block);
    if (!links) return std::unexpected(links.error());
    c.present.push_back(std::move(cid));
    for (auto& l : *links) stack.push_back(std::move(l));
  }
  return c;
}

std::string pin_time(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t frac = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, which become -1 and 999999999, that is 23:59:59.999999999 on the last day of 1969.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 prints ".500", 250000
  // prints ".000250", and a whole second has no fraction.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::expected<PinEntry, std::string> pin(std::string_view root_text, std::string_view source) {
  // The record and the log carry the canonical text, never the raw request text.
  std::string root = ipfs::canonical_cid(root_text).value_or(std::string(root_text));
  // The walk and the record under one hold: the drop of fetched blocks
  // takes this lock too, so no block of the tree goes between the two.
  std::lock_guard lock(pins_lock());
  auto walk = closure(root);
  if (!walk) return std::unexpected(walk.error());
  // Only a complete tree is recorded. With 3 blocks missing and 7 present the message says 3 of
  // 10.
  if (!walk->missing.empty())
    return std::unexpected(fmt::format("{} is incomplete: {} of {} blocks missing", root,
                                       walk->missing.size(),
                                       walk->missing.size() + walk->present.size()));
  if (walk->truncated)
    return std::unexpected(fmt::format("{} exceeds the {}-block walk budget", root, kWalkBudget));
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  PinEntry entry{root, pin_time(now), walk->present.size(), walk->bytes, std::string(source)};

  auto list = load_for_change();
  if (!list) return std::unexpected(list.error());
  // Pinning a root again replaces its entry, so a root is listed once and moves to the end with a
  // new time and new counts.
  std::erase_if(*list, [&](const PinEntry& p) { return p.cid == root; });
  list->push_back(entry);
  if (auto w = write_pins(*list); !w) return std::unexpected(w.error());
  invalidate_stats();
  logger().info("📦 pinned {} ({} blocks, {} bytes)", root, entry.blocks, entry.bytes);
  return entry;
}

// Removes the record and leaves the blocks alone. False means that nothing matched and the file
// was not rewritten.
std::expected<bool, std::string> unpin(std::string_view cid) {
  auto canonical = ipfs::canonical_cid(cid);
  std::lock_guard lock(pins_lock());
  auto list = load_for_change();
  if (!list) return std::unexpected(list.error());
  auto removed = std::erase_if(*list, [&](const PinEntry& p) {
    // Compares with the text as given as well as its canonical form, so an entry stored under text
    // that has no canonical form can still be removed.
    return p.cid == cid || (canonical && p.cid == *canonical);
  });
  if (removed == 0) return false;
  if (auto w = write_pins(*list); !w) return std::unexpected(w.error());
  invalidate_stats();
  return true;
}

std::vector<PinEntry> pins() {
  std::lock_guard lock(pins_lock());
  return read_pins();
}

// Compares text exactly and reads the file on each call. pin() stores the canonical form, so pass
// that form.
bool is_pinned(std::string_view cid) {
  for (const auto& p : pins())
    if (p.cid == cid) return true;
  return false;
}

// The cache lock is not held during the walk, so other callers are not blocked by it; two that
// find the cache stale both walk, and the later result stays.
Stats stats() {
  auto& cache = stats_cache();
  {
    std::lock_guard lock(cache.lock);
    if (cache.entry && std::chrono::steady_clock::now() - cache.entry->first < kStatsTtl)
      return cache.entry->second;
  }
  Stats s;
  if (auto repo = ipfs::repo_root()) {
    s.repo = qy::text::utf8_lossy(repo->string());
    std::vector<fsys::path> dirs{*repo / "blocks"};
    while (!dirs.empty()) {
      auto dir = std::move(dirs.back());
      dirs.pop_back();
      std::error_code ec;
      fsys::directory_iterator it(dir, ec), end;
      // A folder that cannot be opened is passed over, so a repository without a "blocks" folder
      // reports zero blocks.
      if (ec) continue;
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // Symbolic links are neither counted nor followed, so a link back to a parent folder
        // cannot make the walk endless.
        auto st = it->symlink_status(tec);
        if (tec) continue;
        if (fsys::is_regular_file(st)) {
          if (it->path().extension() != ".data") continue;
          ++s.blocks;
          std::error_code sec;
          auto size = it->file_size(sec);
          if (!sec) s.bytes += size;
        } else if (fsys::is_directory(st)) {
          dirs.push_back(it->path());
        }
      }
    }
  }
  for (const auto& p : pins()) {
    ++s.pins;
    // Sums the sizes recorded at pin time. Blocks shared by two pinned trees count twice, so this
    // can exceed `bytes`.
    s.pinned_bytes += p.bytes;
  }
  std::lock_guard lock(cache.lock);
  cache.entry.emplace(std::chrono::steady_clock::now(), s);
  return s;
}

void invalidate_stats() {
  auto& cache = stats_cache();
  std::lock_guard lock(cache.lock);
  cache.entry.reset();
}

// A usable IPFS_GATEWAYS replaces the defaults entirely. Pieces are trimmed, lose trailing slashes
// and are dropped when empty: "x/ ,,y" gives "x" and "y", and a value of commas alone gives an
// empty list.
std::vector<std::string> gateways() {
  std::string text(kDefaultGateways);
  if (const char* env = std::getenv("IPFS_GATEWAYS");
      env && qy::text::is_valid_utf8(env) && !qy::text::trim(env).empty())
    text = env;
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = qy::text::trim(rest.substr(0, comma));
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

json pin_json(const PinEntry& p) {
  return json{{"cid", p.cid}, {"pinned_at", p.pinned_at}, {"blocks", p.blocks},
              {"bytes", p.bytes}, {"source", p.source}};
}

ordered_json stats_json(const Stats& s) {
  ordered_json j;
  // Null says that no repository is configured, which zero counts alone would not show.
  j["repo"] = s.repo ? ordered_json(*s.repo) : ordered_json(nullptr);
  j["blocks"] = s.blocks;
  j["bytes"] = s.bytes;
  j["pins"] = s.pins;
  j["pinned_bytes"] = s.pinned_bytes;
  return j;
}

}  // namespace quillory::ipfs_node
