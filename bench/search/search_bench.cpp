// Search over 100,000 generated pastes. The full-text index build (from the
// spool, paste files read from disk) beside SQLite FTS5 indexing the same
// field texts from memory in one transaction, alternated over rounds; a
// start with that index in place; a new paste and the query that finds it;
// then query latency: the /api/search handler with each paste backend, FTS5
// in-process, and PostgreSQL's full-text search on the same texts (a GIN
// index on the tsvector).
//   search_bench POSTGRES_URL
// Prints medians (and spread or p99). The full-text index holds all 100,000
// pastes here (the start-up rebuild stops at 50,000 lines) so that the
// full-text roads search the same texts.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/http/request.hpp"
#include "server/model/index.hpp"
#include "server/search/pg_pool.hpp"
#include "server/search/routes.hpp"
#include "server/search/textdex.hpp"

namespace fs = std::filesystem;

namespace {

// SEARCH_BENCH_PASTES changes the count for a quick run.
int kPastes = 100'000;
// Passes over the query list in time_all: 40 queries give 200 samples per road, a single query
// gives 5.
constexpr int kRounds = 5;
// SEARCH_BENCH_BUILD_ROUNDS changes how often both builds run (at least 1).
int kBuildRounds = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ends the process on an error, so callers go on without checking.
void sqlite_exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", msg ? msg : sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The same thirteen field texts the full-text index gets, in one
// transaction into a plain FTS5 table in a fresh file.
double fts5_build(const std::string& path, const std::vector<quillory::model::PasteIndex>& records,
                  const std::vector<std::string>& contents, sqlite3** keep) {
  std::error_code ec;
  // The last round's file must go first, or CREATE VIRTUAL TABLE would meet a table that already
  // exists.
  fs::remove(path, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  // The clock starts after the open, so the time covers creating the table, the inserts and the
  // commit.
  auto t0 = std::chrono::steady_clock::now();
  sqlite_exec(db,
              "CREATE VIRTUAL TABLE t USING fts5(title, description, keywords, content, filename, timestamp, id, cid, "
              "ipfs_cid, witness, size, root, type)");
  // Without an open transaction SQLite would commit every insert on its own, which would swamp the
  // cost of indexing.
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)", -1, &st,
                     nullptr);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const std::string keywords = r.keywords[0] + " " + r.keywords[1], size = std::to_string(r.size);
    // The order follows the table's columns. cid also fills ipfs_cid and root, and the thirteenth
    // column, type, is bound separately. The description is read without a test, so every record
    // must have one.
    const std::string* v[] = {&r.title, &*r.description, &keywords, &contents[i], &r.filename, &r.timestamp,
                              &r.id,    &r.cid,          &r.cid,    &r.witness,   &size,       &r.cid};
    // SQLITE_STATIC makes SQLite use these bytes without copying them. That holds because keywords
    // and size live until the end of this pass, the step runs within it, and the next pass binds
    // all values anew before stepping.
    for (int k = 0; k < 12; ++k) sqlite3_bind_text(st, k + 1, v[k]->data(), static_cast<int>(v[k]->size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 13, "paste", 5, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite_exec(db, "COMMIT");
  const double s = seconds_since(t0);
  // With keep set, the open connection passes to the caller, who must close it. Otherwise it is
  // closed here, before the next round removes the file.
  if (keep) *keep = db;
  else sqlite3_close(db);
  return s;
}

// Takes a copy, so the caller's order stays as it was. For an even count it returns the upper of
// the two middle values. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Makes the vocabulary and draws text from it. A word's place in vocab is its frequency rank,
// which main uses to pick common and rare queries. The fixed seed repeats the same texts from run
// to run with the same standard library.
struct Corpus {
  std::vector<std::string> vocab;
  std::mt19937 rng{42};
  Corpus() {
    const char* syll[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "dor", "pi", "quin", "zar", "bel", "no", "sh", "tre"};
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      int n = 2 + i % 3;
      int x = i;
      // Writes i in base 15 as syllables, lowest digit first, with a shift so that short numbers
      // do not just pad with "ka". For i = 100, n is 3: 100 % 15 gives "zar", the 6 left over
      // gives "vel", then 0 + 7 gives "dor", and 100 % 97 adds 3, so the word is "zarveldor3".
      for (int k = 0; k < n; ++k) {
        w += syll[x % 15];
        x /= 15;
        x += k * 7;
      }
      w += std::to_string(i % 97);
      vocab.push_back(w);
    }
  }
  // Zipf-like: low ranks are common.
  const std::string& word() {
    std::uniform_real_distribution<double> u(0, 1);
    // Cubing pushes draws towards 0: r is below 0.1 whenever u is below about 0.46, so the first
    // tenth of the vocabulary gets about 46% of the words. Rank 0 alone gets about 5.5%.
    double r = std::pow(u(rng), 3.0);
    // Scaling by size - 1 keeps the index inside vocab for every draw.
    return vocab[static_cast<std::size_t>(r * (vocab.size() - 1))];
  }
  std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }
};

// In COPY's text format a tab ends a column, a newline ends a row and a backslash starts an
// escape, so these three must be escaped inside a value.
std::string pg_escape_copy(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c == '\t') o += "\\t";
    else if (c == '\n') o += "\\n";
    else o += c;
  }
  return o;
}

// PGRES_COPY_IN counts as success because that is how the server answers COPY ... FROM STDIN.
// Errors are printed and reported as false; the result is freed either way.
bool pg_exec(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK ||
            PQresultStatus(r) == PGRES_COPY_IN;
  if (!ok) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(c));
  PQclear(r);
  return ok;
}

struct Figures {
  double median_ms, p99_ms;
  std::size_t samples;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Picks the nearest sample to the quantile. With 200 samples the median is v[100] and p99 is
  // v[197]; with 5 they are v[2] and v[4], so p99 is then the slowest. The input must not be
  // empty, since size() - 1 would wrap.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.size()};
}

template <class F>
std::vector<double> time_all(const std::vector<std::string>& queries, F&& run) {
  std::vector<double> out;
  // The rounds are the outer loop, so repeats of one query lie a whole pass apart rather than back
  // to back.
  for (int round = 0; round < kRounds; ++round)
    for (const auto& q : queries) {
      auto t0 = std::chrono::steady_clock::now();
      run(q);
      out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  return out;
}

}  // namespace

// The steps build on each other: the spool must exist before the index builds, the last build
// leaves the FTS5 database open for the query road, and the restart and the fresh paste use the
// index the builds left. The fresh paste goes into the spool only, not into FTS5 or PostgreSQL.
int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : std::getenv("QUILLORY_TEST_PG");
  // atoi gives 0 for text that is not a number, so such a value, like any below 1,000, ends up as
  // 1,000.
  if (const char* n = std::getenv("SEARCH_BENCH_PASTES")) kPastes = std::max(1000, std::atoi(n));
  if (const char* n = std::getenv("SEARCH_BENCH_BUILD_ROUNDS")) kBuildRounds = std::max(1, std::atoi(n));
  const fs::path work = fs::temp_directory_path() / ("quillory-search-bench-" + std::to_string(::getpid()));
  const fs::path spool = work / "spool", index_dir = work / "textdex";
  fs::create_directories(spool);
  fs::create_directories(index_dir);
  ::setenv("UUCP_SPOOL", spool.c_str(), 1);
  ::setenv("SEARCH_CONFIG", (work / "none.json").c_str(), 1);

  std::printf("generating %d pastes...\n", kPastes);
  Corpus corpus;
  std::vector<quillory::model::PasteIndex> records;
  std::vector<std::string> bodies;
  records.reserve(kPastes);
  for (int i = 0; i < kPastes; ++i) {
    quillory::model::PasteIndex r;
    r.id = "20250101_000000_p" + std::to_string(i);
    r.title = corpus.words(4);
    r.description = corpus.words(8);
    r.keywords = {corpus.word(), corpus.word()};
    r.timestamp = "20250101_000000";
    r.filename = r.id + ".txt";
    const std::string body = corpus.words(60);
    // The size counts the body only, without the title header that the file also holds.
    r.size = body.size();
    r.uucp_path = spool.string() + "/" + r.filename;
    // The stream is a temporary and closes at the semicolon, so the file is complete before
    // anything indexes it.
    std::ofstream(r.uucp_path, std::ios::binary) << "Title: " << r.title << "\n\n" << body;
    bodies.push_back(body);
    records.push_back(std::move(r));
  }
  if (!quillory::handlers::replace_index(spool.string(), records)) return 1;

  // Queries: a common word, a mid-frequency word, a rare word, and pairs.
  std::vector<std::string> queries;
  // Ranks 0 to 27 are the common words, 300 to 660 the middle and 4,000 to 5,350 the rare ones.
  // The pairs join a rank from 0 to 45 with one from 200 to 470, which makes 40 queries.
  for (int i = 0; i < 10; ++i) queries.push_back(corpus.vocab[i * 3]);
  for (int i = 0; i < 10; ++i) queries.push_back(corpus.vocab[300 + i * 40]);
  for (int i = 0; i < 10; ++i) queries.push_back(corpus.vocab[4000 + i * 150]);
  for (int i = 0; i < 10; ++i) queries.push_back(corpus.vocab[i * 5] + " " + corpus.vocab[200 + i * 30]);

  namespace td = quillory::textdex_search;
  if (auto r = td::initialize_search_index_at(index_dir.string()); !r) {
    std::fprintf(stderr, "textdex: %s\n", r.error().c_str());
    return 1;
  }
  // The files' contents as the index reads them (the FTS5 side gets them
  // from memory).
  std::vector<std::string> contents;
  for (const auto& r : records) {
    std::ifstream in(r.uucp_path, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<double> ours, theirs;
  sqlite3* fts = nullptr;
  // Running both builds in each round lets a slow spell of the machine fall on both sides.
  for (int round = 0; round < kBuildRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = td::reindex_spool(spool.string(), kPastes); !r) {
      std::fprintf(stderr, "textdex: %s\n", r.error().c_str());
      return 1;
    }
    ours.push_back(seconds_since(t0));
    // Only the last round asks to keep its database, which the fts5 query road uses and closes.
    theirs.push_back(fts5_build((work / "fts5.db").string(), records, contents,
                                round + 1 == kBuildRounds ? &fts : nullptr));
    std::printf("build round %d: full-text index %.2f s, fts5 %.2f s\n", round + 1, ours.back(), theirs.back());
  }
  // The spread is the slowest round minus the fastest, so it is 0 with a single round.
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  std::printf("full-text build of %d pastes: median %.2f s (spread %.2f) against fts5 %.2f s (spread %.2f): %.2fx fts5's time\n",
              kPastes, median(ours), spread(ours), median(theirs), spread(theirs), median(ours) / median(theirs));

  // A start that finds the index in step with the spool.
  td::reset_for_tests();
  auto t0 = std::chrono::steady_clock::now();
  if (auto r = td::initialize_search_index_at(index_dir.string()); !r) {
    std::fprintf(stderr, "textdex: %s\n", r.error().c_str());
    return 1;
  }
  // Taken before the refresh. The second figure printed below counts from the same t0, so it
  // includes the opening.
  const double opened = seconds_since(t0);
  auto refreshed = td::refresh_spool(spool.string(), kPastes);
  if (!refreshed) {
    std::fprintf(stderr, "textdex: %s\n", refreshed.error().c_str());
    return 1;
  }
  std::printf("start with the index in place: open %.1f ms, up to date after %.1f ms (%s)\n", opened * 1e3,
              seconds_since(t0) * 1e3, *refreshed == td::Refresh::followed ? "kept" : "rebuilt");

  // A new paste, then the query that must find it.
  {
    quillory::model::PasteIndex r;
    r.id = "20250101_000000_fresh";
    // No syllable contains a y, so no generated word can match this one and exactly one hit is
    // right.
    r.title = "zyxwvut fresh";
    r.timestamp = "20250101_000000";
    r.filename = r.id + ".txt";
    r.uucp_path = spool.string() + "/" + r.filename;
    std::ofstream(r.uucp_path, std::ios::binary) << "Title: zyxwvut fresh\n\nnew body";
    if (!quillory::handlers::append_index_record(spool.string(), r)) return 1;
    // The clock starts once the record is in the spool's index. Nothing here asks for a refresh,
    // so the search call has to take in the new paste itself, and its time includes that.
    t0 = std::chrono::steady_clock::now();
    auto hits = td::search_entries("zyxwvut", 5);
    const bool found = hits && hits->size() == 1 && (*hits)[0].id == r.id;
    std::printf("new paste found by the next query: %s (%.2f ms)\n", found ? "yes" : "NO", seconds_since(t0) * 1e3);
    if (!found) return 1;
  }

  // The pool serves the API handler, while conn loads the table and runs the direct queries.
  // Without a URL both stay null and the PostgreSQL roads are skipped.
  std::shared_ptr<quillory::search::PgPool> pool;
  PGconn* conn = nullptr;
  if (url) {
    conn = PQconnectdb(url);
    if (PQstatus(conn) != CONNECTION_OK) {
      std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
      return 1;
    }
    // This removes any pastes table already in the database the URL names, and the new one is
    // dropped at the end, so the URL should name a scratch database.
    pg_exec(conn, "DROP TABLE IF EXISTS pastes");
    pg_exec(conn,
            "CREATE TABLE pastes (id text, title text, description text, keywords_json text[], ipfs_cid text, "
            "cid_v0 text, cid_v1 text, witness text, \"timestamp\" text, size bigint, tarquel_addr text, "
            "orbifold_x float8, orbifold_y float8, orbifold_z float8, reply_to text, root_id text, uucp_path text, "
            "body text, search_vector tsvector)");
    // From here until PQputCopyEnd the connection takes rows, not commands. Columns missing from
    // the list stay null.
    pg_exec(conn, "COPY pastes (id, title, description, keywords_json, \"timestamp\", size, body) FROM STDIN");
    for (int i = 0; i < kPastes; ++i) {
      const auto& r = records[i];
      // The keywords go in as an array literal such as {kaka0,lokador1}. They need no quotes or
      // escapes because vocabulary words hold only letters and digits.
      std::string line = pg_escape_copy(r.id) + "\t" + pg_escape_copy(r.title) + "\t" +
                         pg_escape_copy(*r.description) + "\t{" + r.keywords[0] + "," + r.keywords[1] + "}\t" +
                         r.timestamp + "\t" + std::to_string(r.size) + "\t" + pg_escape_copy(bodies[i]) + "\n";
      PQputCopyData(conn, line.data(), static_cast<int>(line.size()));
    }
    PQputCopyEnd(conn, nullptr);
    PQclear(PQgetResult(conn));
    // Joining with || gives null if one part is null, so all four columns must be filled, as the
    // COPY above does.
    pg_exec(conn,
            "UPDATE pastes SET search_vector = to_tsvector('english', title || ' ' || description || ' ' || "
            "array_to_string(keywords_json, ' ') || ' ' || body)");
    // Built after the UPDATE, so the index is made once over the final vectors rather than
    // maintained row by row. ANALYZE then gives the planner figures for the filled table.
    pg_exec(conn, "CREATE INDEX pastes_fts ON pastes USING gin (search_vector)");
    pg_exec(conn, "ANALYZE pastes");
    quillory::search::PgSettings s;
    s.conninfo = url;
    pool = std::make_shared<quillory::search::PgPool>(s);
  } else {
    std::printf("no PostgreSQL URL: the database roads are left out\n");
  }

  auto api = [&](const char* backend) {
    ::setenv("SEARCH_BACKEND", backend, 1);
    // The backend is set when api() is called, not when this function runs, and it holds until the
    // next api() call. Each returned function must therefore be used up before another is made, as
    // the time_all calls below do.
    return [&](const std::string& q) {
      qy::http::Request req;
      req.method = "GET";
      std::string enc;
      // Spaces become plus signs; the query words hold only letters and digits, so nothing else
      // needs encoding.
      for (char c : q) enc += c == ' ' ? std::string("+") : std::string(1, c);
      req.set_target("/api/search?sources=paste&limit=50&q=" + enc);
      auto res = quillory::handlers::api_search(req, pool.get(), nullptr);
      // An answer that is not 200, or that does not report a null fallback, ends the run, so it
      // cannot count as a sample of the chosen backend. This check and the building of the request
      // are part of the timed work.
      if (res.status != 200 || res.body.find("\"fallback\":null") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer: %.200s\n", res.body.c_str());
        std::exit(1);
      }
    };
  };

  struct Road {
    const char* name;
    std::vector<double> samples;
  };
  std::vector<Road> roads;
  roads.push_back({"api spool scan", time_all(queries, api("spool"))});
  roads.push_back({"api full-text index", time_all(queries, api("textdex"))});
  // The first query's word is in nearly every paste: every match is ranked.
  roads.push_back({"api full-text common", time_all({queries[0]}, api("textdex"))});
  {
    sqlite3_stmt* st = nullptr;
    // Prepared once and reused, so the samples cover binding and stepping but not parsing the SQL.
    sqlite3_prepare_v2(fts, "SELECT rowid, id, title FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 50", -1, &st, nullptr);
    roads.push_back({"fts5 in-process", time_all(queries, [&](const std::string& q) {
                       std::string expr;  // the words as alternatives, like the index's default
                       std::size_t at = 0;
                       while (at < q.size()) {
                         // For the last word find returns npos, which min turns into the end of
                         // the string; at then passes the end and the loop stops.
                         std::size_t end = std::min(q.find(' ', at), q.size());
                         if (!expr.empty()) expr += " OR ";
                         // The quotes make each word a plain FTS5 string rather than query syntax.
                         // The query "a b" becomes "a" OR "b".
                         expr += '"' + q.substr(at, end - at) + '"';
                         at = end + 1;
                       }
                       // expr dies when this call returns while the statement keeps its binding,
                       // so SQLite is told to take a copy.
                       sqlite3_bind_text(st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
                       while (sqlite3_step(st) == SQLITE_ROW) {
                       }
                       sqlite3_reset(st);
                     })});
    // The statement has to go first, as sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(st);
    sqlite3_close(fts);
  }
  if (pool) {
    roads.push_back({"api postgres", time_all(queries, api("postgres"))});
    // plainto_tsquery joins the words with AND, so a pair query matches only pastes holding both
    // words, whereas the fts5 road takes either.
    const char* sql =
        "SELECT id, title, description, keywords_json, \"timestamp\", size, "
        "ts_rank_cd(search_vector, plainto_tsquery('english', $1)) AS rank FROM pastes "
        "WHERE search_vector @@ plainto_tsquery('english', $1) ORDER BY rank DESC LIMIT 50";
    roads.push_back({"postgres fts direct", time_all(queries, [&](const std::string& q) {
                       const char* v[] = {q.c_str()};
                       PGresult* r = PQexecParams(conn, sql, 1, nullptr, v, nullptr, nullptr, 0);
                       if (PQresultStatus(r) != PGRES_TUPLES_OK) {
                         std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
                         std::exit(1);
                       }
                       PQclear(r);
                     })});
  }
  std::printf("%-22s %10s %10s %8s\n", "road", "median ms", "p99 ms", "samples");
  for (const auto& r : roads) {
    auto f = figures(r.samples);
    std::printf("%-22s %10.3f %10.3f %8zu\n", r.name, f.median_ms, f.p99_ms, f.samples);
  }
  if (conn) {
    pg_exec(conn, "DROP TABLE pastes");
    PQfinish(conn);
  }
  fs::remove_all(work);
  return 0;
}
