// "pelmor": the registry card and its reports. Pastes that talk about the
// loopback crate registry get a card read at page build (the registry's
// activity summary, cached process-wide for 15 s, and the named crate's
// index record); agents can ask for the activity ("list"), one crate's
// record ("info"), its version table ("versions") and a name probe
// ("search"). Reads only, through the registry client (registry.hpp).
//
// A card render shares one overall deadline (kCardDeadline, not the
// client's 30 s: the page waits for it) between its requests, and the
// newest archive's size is kept per (name, version): a published archive
// never changes, so a page view downloads it once. A registry call that
// fails (no connection, no answer in time) is remembered for
// kOutageMemory; meanwhile the card shows its "registry unreachable" form
// without asking, so a registry that hangs holds no page view. An answer
// from the registry ends the memory.
//
// Thread-safety: the summary slot, the outage memory and the archive-size
// cache each have a mutex; everything else is stateless. Calls block on the
// registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cards_forge/registry.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::plugins::pelmor {

using git2pelmor::Deadline;

// PELMOR_URL as set (untrimmed, also empty), else "http://127.0.0.1:4000".
std::string registry();
// & < > " escaped; the apostrophe stays.
std::string escape(std::string_view s);
// "1,234,567".
std::string comma(std::uint64_t n);

// The first `name = "..."` (or '...') line whose value is a crate name.
std::optional<std::string> paste_crate_name(std::string_view text);
// Any of `registry = "pelmor"`, "[[pelmor]]", "/cargo/index/", "pelmor".
bool mentions_registry(std::string_view text);

struct Published {
  std::string version;
  std::string checksum;
  std::uint64_t deps = 0;
  std::uint64_t features = 0;
  bool yanked = false;
};

struct VersionRecord {
  std::string index_path;
  std::uint16_t status = 0;         // 200 or 404
  std::vector<Published> versions;  // ascending by the version order key
};

// The index entries of a crate; other statuses than 200 and 404 fail.
std::expected<VersionRecord, std::string> versions_of(std::string_view name,
                                                      std::optional<Deadline> deadline = std::nullopt);
std::string info_report(std::string_view name, const VersionRecord& record,
                        std::optional<Deadline> deadline = std::nullopt);
std::string versions_report(std::string_view name, const VersionRecord& record);
std::expected<std::string, std::string> dashboard(std::optional<Deadline> deadline = std::nullopt);

// One cached text, fetched again once more than `max_age` has passed since
// the last fetch (exactly max_age does not refresh). A fetch runs under the
// slot's lock, so concurrent readers wait for that one fetch.
class SummarySlot {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SummarySlot(std::chrono::milliseconds max_age = std::chrono::seconds(15)) : max_age_(max_age) {}
  std::string get(Clock::time_point now, const std::function<std::string()>& fetch);

 private:
  std::chrono::milliseconds max_age_;
  std::mutex mu_;
  std::optional<Clock::time_point> fetched_;
  std::string text_;
};
// The process-wide summary: the dashboard report, or "registry unreachable:
// {error}\n".
std::string summary_report(std::optional<Deadline> deadline = std::nullopt);

inline constexpr std::chrono::seconds kOutageMemory{60};
inline constexpr std::chrono::milliseconds kCardDeadline{3000};

// The last failed registry call's text, recalled until `span` has passed
// since it failed.
class OutageMemory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OutageMemory(std::chrono::milliseconds span = kOutageMemory) : span_(span) {}
  void remember(std::string error, Clock::time_point now);
  void clear();
  std::optional<std::string> recalled(Clock::time_point now) const;

 private:
  std::chrono::milliseconds span_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> failed_;
  std::string error_;
};
// The process-wide memory every registry call of this card family feeds.
OutageMemory& registry_outage();

// The page-build deadline of one card render; tests shorten it.
std::chrono::milliseconds card_deadline();
void set_card_deadline(std::chrono::milliseconds d);

std::string render_pelmor_tile_html(std::string_view id, std::string_view base_path, std::string_view crate_name);
std::unique_ptr<plugin::Plugin> make_plugin();

// Drops the archive sizes remembered so far (tests).
void forget_archive_sizes();

}  // namespace quillory::plugins::pelmor
