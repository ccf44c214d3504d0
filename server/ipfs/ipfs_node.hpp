// Pins of the local block store ("{repo}/pins.json"), the tree walk that
// proves a root complete, the store statistics with their 15-second cache,
// and the list of public gateway base URLs.
// Thread-safety: pin, unpin and pins serialise on the process-wide pins
// lock; stats and invalidate_stats on the cache lock. read_pins and
// write_pins take no lock: callers that change the file hold the pins lock.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillory::ipfs_node {

struct PinEntry {
  std::string cid;
  std::string pinned_at;  // RFC 3339 UTC, "+00:00"
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  std::string source;  // "api", "mirror", "tile"
  bool operator==(const PinEntry&) const = default;
};

struct PinFile {
  std::uint32_t version = 1;
  std::vector<PinEntry> pins;
};

struct Closure {
  std::vector<std::string> present;
  std::vector<std::string> missing;
  std::uint64_t bytes = 0;
  bool truncated = false;
};

struct Stats {
  std::optional<std::string> repo;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pins = 0;
  std::uint64_t pinned_bytes = 0;
  bool operator==(const Stats&) const = default;
};

inline constexpr std::size_t kWalkBudget = 4096;

// Held around every read-modify-write of the pins file, and by pin() from
// its walk to its record (the fetched-block drop holds it while it drops).
std::mutex& pins_lock();

// The records in file order; empty when there is no repository or the file
// is absent, unreadable or unparsable (the last one is logged).
std::vector<PinEntry> read_pins();
// Replaces the pins file in one rename.
std::expected<void, std::string> write_pins(const std::vector<PinEntry>& pins);

// The pins file's text as this module writes it, and its strict reader.
std::string encode_pin_file(const PinFile& file);
std::expected<PinFile, std::string> decode_pin_file(std::string_view text);

std::expected<Closure, std::string> closure(std::string_view root);

// Records a root whose whole tree is in the local store. The record keeps
// the CID's canonical text. Refuses to rewrite a pins file that exists but
// cannot be read, so earlier pins are never lost.
std::expected<PinEntry, std::string> pin(std::string_view root, std::string_view source);
// True when a record was removed (matched by the text or its canonical form).
std::expected<bool, std::string> unpin(std::string_view cid);
std::vector<PinEntry> pins();
bool is_pinned(std::string_view cid);

Stats stats();
void invalidate_stats();

// IPFS_GATEWAYS (comma-separated, trimmed, trailing "/" removed), else the
// built-in list.
std::vector<std::string> gateways();

// "2025-01-02T03:04:05.123+00:00": fraction of 3, 6 or 9 digits, the fewest
// that hold the value exactly, none on a whole second.
std::string pin_time(std::int64_t unix_nanos);

// JSON forms of answers: members in name order.
nlohmann::json pin_json(const PinEntry& p);
nlohmann::ordered_json stats_json(const Stats& s);

}  // namespace quillory::ipfs_node
