#include "server/ipfs/fetched_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"

namespace quillory::ipfs_get {

namespace {

namespace fs = std::filesystem;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ipfs_get"};
  return log;
}

struct Fetched {
  std::string cid;
  std::uint64_t bytes = 0;
  std::uint64_t ino = 0;
};

// The record of one repository, as read from its file.
struct Ledger {
  fs::path repo;
  bool loaded = false;
  std::deque<Fetched> blocks;
  std::uint64_t total = 0;
};

std::mutex& ledger_lock() {
  static std::mutex m;
  return m;
}

Ledger& ledger() {
  static Ledger l;
  return l;
}

fs::path record_path(const fs::path& repo) { return repo / "fetched-blocks.txt"; }

std::uint64_t counted(std::uint64_t bytes) { return std::max(bytes, kFetchedBlockFloor); }

std::string line_of(const Fetched& f) { return fmt::format("{} {} {}", f.cid, f.bytes, f.ino); }

// The record of repo, read once per repository (the process is its only
// writer).
Ledger& load(const fs::path& repo) {
  Ledger& l = ledger();
  if (l.loaded && l.repo == repo) return l;
  l = Ledger{repo, true, {}, 0};
  auto text = qy::fs::read_file(record_path(repo));
  if (!text) return l;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (qy::text::trim(line).empty()) continue;
    auto a = line.find(' ');
    auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    std::optional<std::uint64_t> bytes, ino;
    if (b != std::string_view::npos) {
      if (auto n = qy::text::parse_unsigned<std::uint64_t>(line.substr(a + 1, b - a - 1))) bytes = *n;
      if (auto n = qy::text::parse_unsigned<std::uint64_t>(line.substr(b + 1))) ino = *n;
    }
    auto cid = a == std::string_view::npos ? std::nullopt : ipfs::canonical_cid(line.substr(0, a));
    if (!cid || !bytes || !ino) {
      logger().warn("ipfs: {} has a line that does not read; it is left out", record_path(repo).string());
      continue;
    }
    l.blocks.push_back({*cid, *bytes, *ino});
    l.total += counted(*bytes);
  }
  return l;
}

void rewrite(const Ledger& l) {
  std::string text;
  for (const auto& f : l.blocks) text += line_of(f) + "\n";
  if (auto w = qy::fs::write_atomic(record_path(l.repo), text); !w)
    logger().warn("ipfs: cannot write {}: {}", record_path(l.repo).string(), w.error());
}

// The blocks of every pinned tree; none when a tree cannot be walked (then
// nothing may be dropped).
std::optional<std::unordered_set<std::string>> pinned_blocks() {
  std::unordered_set<std::string> out;
  for (const auto& p : ipfs_node::read_pins()) {
    auto walk = ipfs_node::closure(p.cid);
    if (!walk || walk->truncated) {
      logger().warn("ipfs: the pinned tree {} cannot be walked; no fetched block is dropped", p.cid);
      return std::nullopt;
    }
    for (const auto& c : walk->present) out.insert(ipfs::canonical_cid(c).value_or(c));
  }
  return out;
}

// Drops the oldest fetched blocks until the record holds a quarter less
// than the bound.
void drop_oldest(Ledger& l, std::uint64_t max) {
  std::optional<std::unordered_set<std::string>> pinned;
  std::unique_lock<std::mutex> pins_hold;
  bool looked = false;
  const std::uint64_t goal = max - max / 4;
  std::uint64_t dropped = 0, kept = 0;
  while (l.total > goal && !l.blocks.empty()) {
    Fetched f = std::move(l.blocks.front());
    l.blocks.pop_front();
    l.total -= std::min(l.total, counted(f.bytes));
    auto path = ipfs::block_path_in(l.repo, f.cid);
    if (!path) continue;
    auto stamp = qy::fs::file_stamp(*path);
    if (!stamp) continue;  // gone already
    if (stamp->ino != f.ino) {  // written since by a post, a mirror, an upload
      ++kept;
      continue;
    }
    if (!looked) {
      // Held to the end of the drop: a pin walks its tree and records it
      // under the same lock, so none is made between this look and a remove.
      pins_hold = std::unique_lock(ipfs_node::pins_lock());
      pinned = pinned_blocks();
      looked = true;
    }
    if (!pinned) {
      // Unknown pins: this block and the rest stay, on disk and in the
      // record alike, so the count still says what the disk holds and the
      // next drop judges them again.
      l.total += counted(f.bytes);
      l.blocks.push_front(std::move(f));
      kept += l.blocks.size();
      break;
    }
    if (pinned->contains(f.cid)) {
      ++kept;
      continue;
    }
    std::error_code ec;
    if (fs::remove(*path, ec) || !ec) ++dropped;
    else logger().warn("ipfs: cannot drop the fetched block {}: {}", path->string(), ec.message());
  }
  rewrite(l);
  ipfs_node::invalidate_stats();
  logger().info("ipfs: fetched blocks past {} bytes: {} dropped, {} kept (pinned or posted)", max, dropped, kept);
}

}  // namespace

std::uint64_t fetched_blocks_max() {
  const char* v = std::getenv("IPFS_FETCHED_BLOCKS_MAX");
  if (!v) return kFetchedBlocksDefault;
  auto n = core::parse_size(qy::text::trim(v));
  return n && *n > 0 ? *n : kFetchedBlocksDefault;
}

void record_fetched(const fs::path& repo, std::string_view canonical_cid, std::uint64_t bytes) {
  auto path = ipfs::block_path_in(repo, canonical_cid);
  if (!path) return;
  auto stamp = qy::fs::file_stamp(*path);
  if (!stamp) return;
  const std::uint64_t max = fetched_blocks_max();
  std::lock_guard lock(ledger_lock());
  Ledger& l = load(repo);
  // The same block fetched again (two askers at once): one line, the file now there.
  if (auto it = std::find_if(l.blocks.begin(), l.blocks.end(), [&](const Fetched& f) { return f.cid == canonical_cid; });
      it != l.blocks.end()) {
    l.total -= std::min(l.total, counted(it->bytes));
    l.blocks.erase(it);
    l.blocks.push_back({std::string(canonical_cid), bytes, stamp->ino});
    l.total += counted(bytes);
    rewrite(l);
  } else {
    Fetched f{std::string(canonical_cid), bytes, stamp->ino};
    l.total += counted(bytes);
    l.blocks.push_back(f);
    if (auto w = qy::fs::append_line(record_path(repo), line_of(f)); !w) {
      logger().warn("ipfs: cannot record the fetched block {}: {}", canonical_cid, w.error());
      rewrite(l);
    }
  }
  if (l.total > max) drop_oldest(l, max);
}

std::uint64_t fetched_bytes(const fs::path& repo) {
  std::lock_guard lock(ledger_lock());
  return load(repo).total;
}

}  // namespace quillory::ipfs_get
