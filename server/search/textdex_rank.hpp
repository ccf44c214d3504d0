// Ranking the full-text index's matches: the index's own BM25 scores (the
// same formula and constants), with each row's length taken from a table in
// memory instead of a lookup per row, term counts from the match's own
// position lists, and only the best rows kept, so a word found in nearly
// every paste costs about what counting its matches does.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quillory::textdex_search {

// Tokens per row of the full-text table (all columns), by rowid; 0 where
// no row is known.
using RowSizes = std::vector<std::uint32_t>;

// Appends the sizes of the rows from sizes.size() on, read from the table's
// own size records. Throws on a read error.
void load_row_sizes(sqlite3* db, RowSizes& sizes);

// Makes the ranking function known to a connection. Throws.
void register_ranking(sqlite3* db);

// The scan a search steps once: ?1 the match expression, ?2 the collector
// (bound by best_rows).
inline constexpr const char* kRankScan =
    "SELECT count(*) FROM terms WHERE terms MATCH ?1 AND quillory_rank(terms, ?2)";

// True when the expression only joins alternatives (no AND or NOT), so each
// phrase's document count is the number of matches holding it.
bool alternatives_only(std::string_view expr);

// Steps scan (kRankScan, ?1 bound) and returns the rowids of the best k
// matches, best first; equal scores go older row first. sizes may be null.
// Throws on an error of the index.
std::vector<std::int64_t> best_rows(sqlite3* db, sqlite3_stmt* scan, const RowSizes* sizes, bool alternatives,
                                    std::size_t k);

}  // namespace quillory::textdex_search
