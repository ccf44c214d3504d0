// The full-text index of the spool's pastes (the Textdex backend): one
// process-wide index in a directory (TEXTDEX_INDEX_DIR, default
// "/mnt/data1/jolv/pastebin/.textdex-index", which must exist), opened at
// start-up and brought up to date with the spool index after start-up.
//
// The directory holds the generations ("gen-N", each an SQLite file
// index.db with a full-text table) and a file CURRENT naming the live one. A
// generation remembers how much of the spool index it holds; lines appended
// to the spool index since are added before the next search answers, so a
// new paste is found at once. A start whose index still matches the spool
// index only adds what is new; a spool index rewritten otherwise (an edit, a
// removal) needs a rebuild, which a search starts on a thread of its own.
//
// A rebuild writes a fresh generation beside the current one and swaps it
// in when it is complete; searches go on answering from the old one until
// then. A generation in an older format is replaced by an empty one (with a
// warning) that the next rebuild fills. Searches hold the index's read
// lock; only opening and the swap take it for writing. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/search/search_core.hpp"

namespace quillory::textdex_search {

inline constexpr std::string_view kDefaultIndexDir = "/mnt/data1/jolv/pastebin/.textdex-index";
inline constexpr std::size_t kRebuildCap = 50'000;

// TEXTDEX_INDEX_DIR when set and not empty, else the default.
std::string index_dir();

// Opens (or creates) the index in index_dir(), or in dir.
std::expected<void, std::string> initialize_search_index();
std::expected<void, std::string> initialize_search_index_at(const std::string& dir);

// Indexes the first `cap` lines of the spool index into a new generation
// and swaps it in; lines appended later are added as they come. A rebuild already running makes this a no-op success.
std::expected<void, std::string> reindex_spool(const std::string& spool_dir, std::size_t cap = kRebuildCap);

// Brings the index up to date with spool's index at start-up: only the
// lines added since when the index holds the start of that file as it is,
// else a rebuild (reindex_spool with cap).
enum class Refresh { followed, rebuilt };
std::expected<Refresh, std::string> refresh_spool(const std::string& spool_dir, std::size_t cap = kRebuildCap);

// The search language is match_expression's (textdex_query.hpp).
// At most limit hits (limit at least 1), best first, one per id.
std::expected<std::vector<search_core::SearchResult>, std::string> search_entries(std::string_view q,
                                                                                  std::uint64_t limit);

bool rebuild_running();

// What the index holds now: open or not, its directory and document count.
struct IndexStatus {
  bool open = false;
  std::string dir;
  std::uint64_t documents = 0;
  bool rebuilding = false;
};
IndexStatus index_status();

// Tests: forget the opened index; and a hook run by a rebuild after the new
// index is written, before it is swapped in.
void reset_for_tests();
void set_rebuild_hook(std::function<void()> hook);

}  // namespace quillory::textdex_search
