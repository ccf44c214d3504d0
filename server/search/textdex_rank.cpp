/*
 * Scores full-text matches in two stages. While SQLite steps the scan, rank_row is called for each
 * match and notes its rowid, length and phrase counts in a Collector bound to the statement.
 * best_rows then works out the scores from those arrays and sorts out the best. register_ranking
 * has to run on a connection before the scan is prepared there, and load_row_sizes fills the
 * length table that spares a lookup per row.
 */
#include "server/search/textdex_rank.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace quillory::textdex_search {

namespace {

constexpr const char* kCollectorType = "quillory_rank_collector";
constexpr const char* kFunction = "quillory_rank";

// Reads the connection's latest error, so it has to be called before another SQLite call on db
// replaces that message.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Owns one prepared statement. Copying is barred because both copies would finalize it. A failed
// prepare leaves st null, so the throw from the constructor leaks nothing.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(db, "prepare");
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
};

// What the ranking function gathers over one scan: for every match its
// rowid, its length and how often each phrase occurs in it.
struct Collector {
  const RowSizes* sizes = nullptr;
  bool alternatives = false;
  bool started = false;
  int phrases = 0;
  sqlite3_int64 rows = 0;
  double avgdl = 0;
  std::vector<double> idf;  // taken at the first match unless alternatives
  std::vector<std::int64_t> rowids;
  std::vector<std::uint32_t> lengths;
  // Match r has its counts at r * phrases onward, in step with rowids[r] and lengths[r].
  std::vector<std::uint32_t> counts;  // phrases per match
};

// With 100 rows and 10 hits this is log(90.5 / 10.5), about 2.15. With 60 hits the logarithm is
// negative and 1e-6 is used.
double idf_of(sqlite3_int64 rows, sqlite3_int64 hits) {
  // The index's own rule, kept positive so a word in most rows still counts.
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// Called by xQueryPhrase once per row holding the phrase; user is the hits counter in start.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

// Runs at the first match, because the FTS5 interface can be used only inside a function call.
// That match also means the table has a row, so the division for avgdl is by at least 1.
int start(const Fts5ExtensionApi* api, Fts5Context* fts, Collector& c) {
  c.phrases = api->xPhraseCount(fts);
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &c.rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  c.avgdl = static_cast<double>(tokens) / static_cast<double>(c.rows);
  if (!c.alternatives) {
    // Another operator limits the matches: each phrase is counted alone.
    for (int i = 0; i < c.phrases; ++i) {
      sqlite3_int64 hits = 0;
      // This runs a further query for each phrase, over the whole table. It is needed when AND or
      // NOT hides rows that hold the phrase; otherwise best_rows gets the number from the matches.
      if ((rc = api->xQueryPhrase(fts, i, &hits, count_row)) != SQLITE_OK) return rc;
      c.idf.push_back(idf_of(c.rows, hits));
    }
  }
  c.started = true;
  return SQLITE_OK;
}

void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int nval, sqlite3_value** val) {
  // SQLite hands the pointer over only when the type string equals the one it was bound with, so
  // another value in this place ends in the error below.
  auto* c = nval >= 1 ? static_cast<Collector*>(sqlite3_value_pointer(val[0], kCollectorType)) : nullptr;
  if (!c) {
    sqlite3_result_error(out, "quillory_rank: no collector", -1);
    return;
  }
  try {
    int rc = c->started ? SQLITE_OK : start(api, fts, *c);
    int instances = 0;
    if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
    const std::size_t at = c->counts.size();
    // The new slots start at zero, so a phrase missing from this row keeps a count of 0.
    c->counts.resize(at + static_cast<std::size_t>(c->phrases));
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
      int phrase = 0, column = 0, offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      // An instance is one occurrence of one phrase in any column, so counts are summed over the
      // columns.
      if (rc == SQLITE_OK && phrase >= 0 && phrase < c->phrases) ++c->counts[at + static_cast<std::size_t>(phrase)];
    }
    const sqlite3_int64 rowid = api->xRowid(fts);
    std::uint32_t length = 0;
    if (c->sizes && rowid >= 0 && static_cast<std::uint64_t>(rowid) < c->sizes->size())
      length = (*c->sizes)[static_cast<std::size_t>(rowid)];
    if (length == 0 && rc == SQLITE_OK) {  // a row newer than the table
      int tokens = 0;
      rc = api->xColumnSize(fts, -1, &tokens);
      length = static_cast<std::uint32_t>(std::max(tokens, 0));
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
    c->rowids.push_back(rowid);
    c->lengths.push_back(length);
    // The result is true for each row, so the function filters nothing out and the scan goes
    // through all matches.
    sqlite3_result_int(out, 1);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(out);
  }
}

// SQLite's varint, as the size records hold one per column.
std::uint64_t varint(const unsigned char*& p, const unsigned char* end) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9 && p < end; ++i) {
    const unsigned char b = *p++;
    // Bytes carry seven bits each, high part first, but a ninth byte gives all eight. For example
    // 0x81 0x00 is (1 << 7) | 0 = 128.
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return v;
}

}  // namespace

void load_row_sizes(sqlite3* db, RowSizes& sizes) {
  Stmt s(db, "SELECT id, sz FROM terms_docsize WHERE id >= ?1 ORDER BY id");
  // Starting at sizes.size() makes repeated calls cheap: with rows 1 to 5 loaded the size is 6,
  // and the next call reads from id 6.
  sqlite3_bind_int64(s.st, 1, static_cast<sqlite3_int64>(sizes.size()));
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(s.st, 0);
    // Rowids are given in order from 1; one far beyond the rows is left
    // to the per-row lookup rather than sized for.
    if (id < 0 || static_cast<std::uint64_t>(id) > sizes.size() + (1u << 20)) continue;
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s.st, 1));
    const auto* end = p + sqlite3_column_bytes(s.st, 1);
    std::uint64_t total = 0;
    while (p && p < end) total += varint(p, end);
    if (static_cast<std::uint64_t>(id) >= sizes.size()) sizes.resize(static_cast<std::size_t>(id) + 1, 0);
    sizes[static_cast<std::size_t>(id)] = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  }
  // Any end other than SQLITE_DONE is an error; the sizes read before it stay in the table.
  if (rc != SQLITE_DONE) fail(db, "row sizes");
}

void register_ranking(sqlite3* db) {
  fts5_api* api = nullptr;
  Stmt s(db, "SELECT fts5(?1)");
  sqlite3_bind_pointer(s.st, 1, &api, "fts5_api_ptr", nullptr);
  // FTS5 writes its interface through the bound pointer during this step. If the step fails, api
  // stays null and the next line throws.
  sqlite3_step(s.st);
  if (!api || api->iVersion < 2) fail(db, "full-text extension");
  if (api->xCreateFunction(api, kFunction, nullptr, rank_row, nullptr) != SQLITE_OK) fail(db, "ranking function");
}

// Looks for operators outside quotes only, so a search for the word "NOT" is still an alternative.
// It relies on match_expression quoting each word and on column names being lower case.
bool alternatives_only(std::string_view expr) {
  bool quoted = false;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] == '"') quoted = !quoted;  // a doubled quote inside flips twice
    else if (!quoted && (expr.substr(i, 3) == "AND" || expr.substr(i, 3) == "NOT")) return false;
  }
  return true;
}

std::vector<std::int64_t> best_rows(sqlite3* db, sqlite3_stmt* scan, const RowSizes* sizes, bool alternatives,
                                    std::size_t k) {
  Collector c;
  c.sizes = sizes;
  c.alternatives = alternatives;
  // The statement keeps this pointer to a local after the return, so scan must not be stepped
  // again without a new binding. It has to be freshly prepared or reset here, as SQLite refuses to
  // bind to one in mid-run.
  sqlite3_bind_pointer(scan, 2, &c, kCollectorType, nullptr);
  int rc = sqlite3_step(scan);
  // count(*) gives one row; the second step confirms the end. The count itself is not used, as the
  // collector has the matches.
  if (rc == SQLITE_ROW) rc = sqlite3_step(scan);
  if (rc != SQLITE_DONE) fail(db, "search");
  const std::size_t n = c.rowids.size();
  // Without a match start has not run and avgdl is still 0, so the scoring below must not be
  // reached.
  if (n == 0 || k == 0) return {};
  const std::size_t np = static_cast<std::size_t>(c.phrases);
  if (alternatives) {
    // Every row holding a phrase matches, so its count is the phrase's.
    std::vector<sqlite3_int64> hits(np, 0);
    // Counts rows, not occurrences: a phrase found five times in one row adds 1.
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t i = 0; i < np; ++i) hits[i] += c.counts[r * np + i] > 0;
    for (std::size_t i = 0; i < np; ++i) c.idf.push_back(idf_of(c.rows, hits[i]));
  }
  // The index's BM25 with its constants, term for term, so that scores
  // come out as its own do.
  const double k1 = 1.2, b = 0.75;
  std::vector<double> rank(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double D = static_cast<double>(c.lengths[r]);
    double score = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
      const double f = static_cast<double>(c.counts[r * np + i]);
      // For a row of average length the factor is 2.2f / (f + 1.2): 1 for one occurrence, about
      // 1.57 for three, and 0 for none. Longer rows score lower.
      score += c.idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / c.avgdl)));
    }
    // Negated as FTS5 does, so the smallest value is the best match.
    rank[r] = -1.0 * score;
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t r = 0; r < n; ++r) order[r] = static_cast<std::uint32_t>(r);
  const std::size_t keep = std::min(k, n);
  auto better = [&](std::uint32_t x, std::uint32_t y) {
    return rank[x] != rank[y] ? rank[x] < rank[y] : c.rowids[x] < c.rowids[y];
  };
  // Sorts only the first keep places. The rowid breaks ties, so equal scores come out in the same
  // order each time.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
  std::vector<std::int64_t> out;
  out.reserve(keep);
  for (std::size_t r = 0; r < keep; ++r) out.push_back(c.rowids[order[r]]);
  return out;
}

}  // namespace quillory::textdex_search
