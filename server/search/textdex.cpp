#include "server/search/textdex.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/search/textdex_query.hpp"
#include "server/search/textdex_rank.hpp"

namespace quillory::textdex_search {

namespace fs = std::filesystem;

namespace {

const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::textdex_search"};
  return l;
}

// One generation is one SQLite file: the indexed fields in a full-text table
// that keeps no copy of the texts, the stored fields as a JSON object per
// row, and what part of the spool index it holds.
constexpr const char* kDbName = "index.db";
constexpr const char* kFormat = "1";
constexpr const char* kSchema =
    "CREATE VIRTUAL TABLE terms USING fts5(title, description, keywords, content, filename, timestamp, id, cid, "
    "ipfs_cid, witness, size, root, type, content='', tokenize=\"unicode61 remove_diacritics 0 tokenchars '_'\");"
    "CREATE TABLE docs(rowid INTEGER PRIMARY KEY, data TEXT NOT NULL);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";
constexpr const char* kInsertTerms =
    "INSERT INTO terms(rowid, title, description, keywords, content, filename, timestamp, id, cid, ipfs_cid, "
    "witness, size, root, type) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr const char* kStored = "SELECT data FROM docs WHERE rowid = ?1";
// Bytes before the end of what was indexed that must be unchanged for the
// spool index to count as grown by appends only.
constexpr std::size_t kCheckLen = 4096;

// FNV-1a over the indexed bytes of the spool index: a start compares it to
// the file to tell whether the index still holds what the file says.
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
std::uint64_t fnv(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() = default;
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  ~Sqlite() {
    if (db) sqlite3_close_v2(db);
  }
};

struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (st) sqlite3_finalize(st);
  }
};

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw Error(m);
  }
}

void prepare(sqlite3* db, const char* sql, Stmt& s) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.st, nullptr) != SQLITE_OK) fail(db, "prepare");
}

void bind_text(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// For a value that outlives the statement's next step.
void bind_kept(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

void open_db(const std::string& path, int flags, Sqlite& s) {
  if (sqlite3_open_v2(path.c_str(), &s.db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    fail(s.db, path);
  sqlite3_busy_timeout(s.db, 5000);
}

std::string meta(sqlite3* db, const char* key) {
  Stmt s;
  prepare(db, "SELECT value FROM meta WHERE key = ?1", s);
  bind_text(s.st, 1, key);
  if (sqlite3_step(s.st) != SQLITE_ROW) return {};
  const auto* t = sqlite3_column_text(s.st, 0);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

void set_meta(sqlite3* db, const char* key, std::string_view value) {
  Stmt s;
  prepare(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", s);
  bind_text(s.st, 1, key);
  bind_text(s.st, 2, value);
  if (sqlite3_step(s.st) != SQLITE_DONE) fail(db, "meta");
}

// Stored fields live in the document data as one JSON object (members in
// name order).
std::string stored_data(const model::PasteIndex& r, std::string_view keywords) {
  std::string out;
  qy::json::Writer w(out);
  w.begin_object();
  auto member = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  member("cid", r.cid);
  member("description", r.description ? std::string_view(*r.description) : std::string_view());
  member("filename", r.filename);
  member("id", r.id);
  member("ipfs_cid", r.ipfs_cid ? std::string_view(*r.ipfs_cid) : std::string_view());
  member("keywords", keywords);
  member("root", r.root ? std::string_view(*r.root) : std::string_view());
  member("size", std::to_string(r.size));
  member("timestamp", r.timestamp);
  member("title", r.title);
  member("type", "paste");
  member("witness", r.witness);
  w.end_object();
  return out;
}

// One record made ready to insert: what it takes the disk to read.
struct Prepared {
  model::PasteIndex r;
  std::string keywords;
  std::optional<std::string> content;
  std::string data;
};

Prepared prepare_record(model::PasteIndex r, const std::string& spool) {
  Prepared p;
  p.keywords = qy::text::join(r.keywords, " ");
  p.data = stored_data(r, p.keywords);
  if (model::valid_paste_id(r.id)) {
    if (auto text = qy::fs::read_file(spool + "/" + r.id + ".txt"); text && qy::text::is_valid_utf8(*text))
      p.content = std::move(*text);
  }
  p.r = std::move(r);
  return p;
}

// Adds the records of whole index lines (at most cap of them) to an open
// database inside the caller's transaction. The lines of the next batch are
// parsed and their paste files read on a second thread meanwhile.
void insert_lines(sqlite3* db, std::string_view lines, const std::string& spool, std::size_t cap) {
  Stmt docs, terms;
  prepare(db, "INSERT INTO docs(data) VALUES(?1)", docs);
  prepare(db, kInsertTerms, terms);
  constexpr std::size_t kBatchBytes = 256 * 1024;
  auto load = [&spool](std::string_view chunk) {
    std::vector<Prepared> out;
    for (auto& r : handlers::parse_index_text(chunk)) out.push_back(prepare_record(std::move(r), spool));
    return out;
  };
  auto next_chunk = [&lines] {  // whole lines, about kBatchBytes
    std::size_t end = lines.size();
    if (end > kBatchBytes) {
      auto nl = lines.find('\n', kBatchBytes);
      end = nl == std::string_view::npos ? lines.size() : nl + 1;
    }
    std::string_view chunk = lines.substr(0, end);
    lines.remove_prefix(end);
    return chunk;
  };
  // A few batches in flight: parsing and reading the files take longer
  // than inserting on one thread.
  constexpr std::size_t kInFlight = 3;
  std::deque<std::future<std::vector<Prepared>>> ahead;
  std::size_t n = 0, queued = 0;
  auto refill = [&] {
    while (!lines.empty() && ahead.size() < kInFlight && queued < cap) {
      std::string_view chunk = next_chunk();
      queued += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      ahead.push_back(std::async(std::launch::async, load, chunk));
    }
  };
  refill();
  while (!ahead.empty()) {
    std::vector<Prepared> batch = ahead.front().get();
    ahead.pop_front();
    refill();
    for (const Prepared& p : batch) {
      if (n >= cap) break;
      ++n;
      const model::PasteIndex& r = p.r;
      bind_kept(docs.st, 1, p.data);
      if (sqlite3_step(docs.st) != SQLITE_DONE) {
        log().error("Failed to index entry {}: {}", r.id, qy::text::debug_quoted(sqlite3_errmsg(db)));
        sqlite3_reset(docs.st);
        continue;
      }
      sqlite3_reset(docs.st);
      const std::string size = std::to_string(r.size);
      sqlite3_bind_int64(terms.st, 1, sqlite3_last_insert_rowid(db));
      bind_kept(terms.st, 2, r.title);
      bind_kept(terms.st, 3, r.description ? std::string_view(*r.description) : std::string_view(""));
      bind_kept(terms.st, 4, p.keywords);
      if (p.content) bind_kept(terms.st, 5, *p.content);
      else sqlite3_bind_null(terms.st, 5);
      bind_kept(terms.st, 6, r.filename);
      bind_kept(terms.st, 7, r.timestamp);
      bind_kept(terms.st, 8, r.id);
      bind_kept(terms.st, 9, r.cid);
      bind_kept(terms.st, 10, r.ipfs_cid ? std::string_view(*r.ipfs_cid) : std::string_view(""));
      bind_kept(terms.st, 11, r.witness);
      bind_kept(terms.st, 12, size);
      bind_kept(terms.st, 13, r.root ? std::string_view(*r.root) : std::string_view(""));
      bind_kept(terms.st, 14, "paste");
      if (sqlite3_step(terms.st) != SQLITE_DONE)
        log().error("Failed to index entry {}: {}", r.id, qy::text::debug_quoted(sqlite3_errmsg(db)));
      sqlite3_reset(terms.st);
    }
  }
}

// The spool index file as it is now.
struct FileSig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileSig& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

bool pread_all(int fd, std::string& out, std::size_t len, off_t at) {
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return got == len;
}

struct OpenFile {
  int fd = -1;
  explicit OpenFile(const std::string& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file and its state when read; a missing file is empty.
std::string read_spool_index(const std::string& path, FileSig* sig) {
  OpenFile f(path);
  std::string text;
  if (f.fd < 0) return text;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return text;
  pread_all(f.fd, text, static_cast<std::size_t>(st.st_size), 0);
  for (;;) {  // a writer may have appended since the fstat
    std::string more;
    pread_all(f.fd, more, 1 << 16, static_cast<off_t>(text.size()));
    if (more.empty()) break;
    text += more;
  }
  if (sig) *sig = {st.st_dev, st.st_ino, static_cast<off_t>(text.size()), st.st_mtim};
  if (static_cast<off_t>(text.size()) != st.st_size && sig) sig->mtime = {};
  return text;
}

std::size_t whole_lines(std::string_view text) {
  auto nl = text.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

struct Reader {
  Sqlite db;
  Stmt scan;    // the ranked scan
  Stmt stored;  // one stored document
};

std::unique_ptr<Reader> open_reader(const std::string& db_path) {
  auto r = std::make_unique<Reader>();
  open_db(db_path, SQLITE_OPEN_READWRITE, r->db);
  register_ranking(r->db.db);
  return r;
}

// One opened generation: a pool of reading connections (one thread at a
// time each) and, behind write_mu, how far it follows the spool index.
struct Generation {
  std::string path;
  std::string db_path;
  std::uint64_t number = 0;
  std::mutex mu;
  std::vector<std::unique_ptr<Reader>> free;

  std::mutex write_mu;
  std::string spool;            // empty: it follows none
  std::uint64_t offset = 0;     // bytes of the spool index it holds
  std::uint64_t digest = kFnvBasis;
  std::string before;           // the last bytes before offset
  FileSig seen;                 // the file when last looked at
  bool rewritten = false;       // the spool index no longer starts with what it holds
  bool rebuild_asked = false;   // a rebuild was started for that

  // Row lengths for ranking, replaced whole when rows are added, so a
  // search keeps the table it took.
  std::mutex sizes_mu;
  std::shared_ptr<const RowSizes> sizes;
  std::shared_ptr<const RowSizes> row_sizes() {
    std::lock_guard lock(sizes_mu);
    return sizes;
  }
  // After rows were added through db.
  void add_row_sizes(sqlite3* db) {
    auto grown = std::make_shared<RowSizes>(*row_sizes());
    load_row_sizes(db, *grown);
    std::lock_guard lock(sizes_mu);
    sizes = std::move(grown);
  }
};

struct PasteTextdexIndex {
  std::string dir;
  std::shared_ptr<Generation> current;  // absent until opened
  std::mutex rebuild_mu;
  bool rebuilding = false;
};

std::shared_mutex& global_lock() {
  static std::shared_mutex m;
  return m;
}
PasteTextdexIndex& global() {
  static PasteTextdexIndex g;
  return g;
}
std::function<void()>& rebuild_hook() {
  static std::function<void()> h;
  return h;
}

std::string gen_name(std::uint64_t n) { return "gen-" + std::to_string(n); }

std::expected<std::uint64_t, std::string> read_current(const std::string& dir) {
  auto text = qy::fs::read_file(dir + "/CURRENT", 64);
  if (!text) return std::unexpected(text.error());
  std::string_view t = qy::text::trim_ascii(*text);
  if (!t.starts_with("gen-")) return std::unexpected(dir + "/CURRENT: not a generation name");
  std::uint64_t n = 0;
  for (char c : t.substr(4)) {
    if (c < '0' || c > '9') return std::unexpected(dir + "/CURRENT: not a generation name");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::expected<void, std::string> write_current(const std::string& dir, std::uint64_t n) {
  auto w = qy::fs::write_atomic(dir + "/CURRENT", gen_name(n) + "\n");
  if (!w) return std::unexpected(dir + "/CURRENT: " + w.error());
  return {};
}

// Writes an empty generation, or one holding the first `cap` records of
// spool's index (with the part of the file it covers), and flushes it.
void build_generation(const std::string& path, const std::string* spool, std::size_t cap) {
  fs::create_directories(path);
  const std::string db_path = path + "/" + kDbName;
  {
    Sqlite s;
    open_db(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, s);
    // Nothing reads the file before it is complete and flushed below.
    exec(s.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;");
    exec(s.db, "BEGIN");
    exec(s.db, kSchema);
    // Fewer, larger segments: the pending terms are flushed less often.
    exec(s.db, "INSERT INTO terms(terms, rank) VALUES('hashsize', 16777216)");
    set_meta(s.db, "format", kFormat);
    if (spool) {
      const std::string text = read_spool_index(handlers::index_path(*spool), nullptr);
      const std::size_t used = whole_lines(text);
      const std::string_view indexed = std::string_view(text).substr(0, used);
      insert_lines(s.db, indexed, *spool, cap);
      set_meta(s.db, "spool", *spool);
      set_meta(s.db, "offset", std::to_string(used));
      set_meta(s.db, "digest", std::to_string(fnv(kFnvBasis, indexed)));
    }
    exec(s.db, "COMMIT");
    // Later additions and searches share the file: readers beside a writer.
    exec(s.db, "PRAGMA journal_mode=WAL");
  }
  if (auto r = qy::fs::sync_file(db_path); !r) throw Error(r.error());
  if (auto r = qy::fs::sync_dir(path); !r) throw Error(r.error());
}

std::uint64_t parse_u64(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Opens a generation this code wrote; anything else (a missing or foreign
// file, another format) throws.
std::shared_ptr<Generation> open_generation(const std::string& dir, std::uint64_t n) {
  auto g = std::make_shared<Generation>();
  g->path = dir + "/" + gen_name(n);
  g->db_path = g->path + "/" + kDbName;
  g->number = n;
  auto r = open_reader(g->db_path);
  if (meta(r->db.db, "format") != kFormat) throw Error(g->db_path + ": not a full-text index of this format");
  auto sizes = std::make_shared<RowSizes>();
  load_row_sizes(r->db.db, *sizes);
  g->sizes = std::move(sizes);
  g->spool = meta(r->db.db, "spool");
  g->offset = parse_u64(meta(r->db.db, "offset"));
  g->digest = parse_u64(meta(r->db.db, "digest"));
  g->free.push_back(std::move(r));
  return g;
}

class Handle {
 public:
  explicit Handle(std::shared_ptr<Generation> g) : g_(std::move(g)) {
    {
      std::lock_guard lock(g_->mu);
      if (!g_->free.empty()) {
        r_ = std::move(g_->free.back());
        g_->free.pop_back();
      }
    }
    if (!r_) r_ = open_reader(g_->db_path);
  }
  ~Handle() {
    std::lock_guard lock(g_->mu);
    if (g_->free.size() < 16) g_->free.push_back(std::move(r_));
  }
  Reader& reader() { return *r_; }

 private:
  std::shared_ptr<Generation> g_;
  std::unique_ptr<Reader> r_;
};

enum class Follow { up_to_date, rewritten };

// Adds to g what was appended to its spool index since it was last looked
// at. A file that no longer starts with what g holds is not touched: g is
// marked rewritten and only a rebuild brings it up to date.
Follow follow_spool(Generation& g) {
  std::lock_guard lock(g.write_mu);
  if (g.spool.empty()) return Follow::up_to_date;
  if (g.rewritten) return Follow::rewritten;
  const std::string path = handlers::index_path(g.spool);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st.st_size = 0;
  FileSig now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (g.seen.size >= 0 && now == g.seen) return Follow::up_to_date;

  std::string added;
  bool appended = false;
  if (g.seen.size >= 0 && now.dev == g.seen.dev && now.ino == g.seen.ino &&
      static_cast<std::uint64_t>(now.size) >= g.offset) {
    OpenFile f(path);
    std::string check;
    const off_t from = static_cast<off_t>(g.offset - g.before.size());
    appended = f.fd >= 0 && pread_all(f.fd, check, g.before.size(), from) && check == g.before &&
               pread_all(f.fd, added, static_cast<std::size_t>(now.size) - g.offset, static_cast<off_t>(g.offset));
  }
  if (!appended) {
    // A first look, another file, or a change inside: compare it all.
    std::string text = read_spool_index(path, &now);
    if (text.size() < g.offset || fnv(kFnvBasis, std::string_view(text).substr(0, g.offset)) != g.digest) {
      g.seen = now;
      g.rewritten = true;
      return Follow::rewritten;
    }
    g.before = text.substr(g.offset - std::min<std::uint64_t>(g.offset, kCheckLen), std::min<std::uint64_t>(g.offset, kCheckLen));
    added = text.substr(g.offset);
  }
  const std::size_t used = whole_lines(added);
  if (used > 0) {
    const std::string_view lines = std::string_view(added).substr(0, used);
    const std::uint64_t offset = g.offset + used;
    const std::uint64_t digest = fnv(g.digest, lines);
    Sqlite s;
    open_db(g.db_path, SQLITE_OPEN_READWRITE, s);
    exec(s.db, "BEGIN IMMEDIATE");
    try {
      insert_lines(s.db, lines, g.spool, SIZE_MAX);
      set_meta(s.db, "offset", std::to_string(offset));
      set_meta(s.db, "digest", std::to_string(digest));
      exec(s.db, "COMMIT");
    } catch (...) {
      sqlite3_exec(s.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    g.offset = offset;
    g.digest = digest;
    g.before = (g.before + std::string(lines)).substr(
        g.before.size() + used - std::min<std::size_t>(kCheckLen, g.before.size() + used));
    try {
      g.add_row_sizes(s.db);
    } catch (const std::exception& e) {
      // The rows are in; ranking looks up the lengths it lacks row by row.
      log().warn("textdex: row lengths of new pastes not read: {}", e.what());
    }
  }
  g.seen = now;
  return Follow::up_to_date;
}

void rebuild_in_background(std::string spool) {
  std::thread([spool = std::move(spool)] {
    try {
      if (auto r = reindex_spool(spool); r)
        log().info("textdex index rebuilt from {} after its index was rewritten", spool);
      else
        log().warn("textdex reindex after a rewrite failed: {}", r.error());
    } catch (const std::exception& e) {
      log().warn("textdex reindex after a rewrite failed: {}", e.what());
    }
  }).detach();
}

}  // namespace

std::string index_dir() {
  const char* v = std::getenv("TEXTDEX_INDEX_DIR");
  if (v && *v) return v;
  return std::string(kDefaultIndexDir);
}

std::expected<void, std::string> initialize_search_index() { return initialize_search_index_at(index_dir()); }

std::expected<void, std::string> initialize_search_index_at(const std::string& dir) {
  std::unique_lock lock(global_lock());
  PasteTextdexIndex& g = global();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(dir + ": " + qy::text::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + ": Not a directory (os error 20)");
  try {
    auto cur = read_current(dir);
    if (cur) {
      try {
        g.current = open_generation(dir, *cur);
        g.dir = dir;
        return {};
      } catch (const Error& e) {
        // An index of an older format (or a damaged one) is replaced by an
        // empty one, which the next rebuild fills.
        log().warn("full-text index {} cannot be read ({}): it is replaced by an empty one until rebuilt",
                   dir + "/" + gen_name(*cur), e.what());
      }
    }
    const std::uint64_t n = cur ? *cur + 1 : 1;
    const std::string path = dir + "/" + gen_name(n);
    std::error_code ec;
    fs::remove_all(path, ec);
    build_generation(path, nullptr, 0);
    if (auto wc = write_current(dir, n); !wc) return std::unexpected(wc.error());
    if (cur) fs::remove_all(dir + "/" + gen_name(*cur), ec);
    g.current = open_generation(dir, n);
    g.dir = dir;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<void, std::string> reindex_spool(const std::string& spool_dir, std::size_t cap) {
  PasteTextdexIndex& g = global();
  {
    std::lock_guard flag(g.rebuild_mu);
    if (g.rebuilding) return {};
    g.rebuilding = true;
  }
  // The flag is cleared on every way out, exceptions included.
  struct ClearFlag {
    PasteTextdexIndex& g;
    ~ClearFlag() {
      std::lock_guard flag(g.rebuild_mu);
      g.rebuilding = false;
    }
  } clear{g};

  std::string dir;
  std::uint64_t next = 0;
  {
    std::shared_lock lock(global_lock());
    if (!g.current) return std::unexpected(std::string("index not initialized"));
    dir = g.dir;
    next = g.current->number + 1;
  }
  const std::string path = dir + "/" + gen_name(next);
  std::error_code ec;
  fs::remove_all(path, ec);  // a leftover of a rebuild that died half-way

  try {
    build_generation(path, &spool_dir, cap);
    if (auto& hook = rebuild_hook()) hook();
    auto fresh = open_generation(dir, next);
    std::shared_ptr<Generation> old;
    {
      std::unique_lock lock(global_lock());
      if (auto wc = write_current(dir, next); !wc) {
        fs::remove_all(path, ec);
        return std::unexpected(wc.error());
      }
      old = std::exchange(g.current, std::move(fresh));
    }
    // No search holds the old generation once the swap had the write lock.
    const std::string old_path = old->path;
    old.reset();
    fs::remove_all(old_path, ec);
  } catch (const std::exception& e) {
    fs::remove_all(path, ec);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<Refresh, std::string> refresh_spool(const std::string& spool_dir, std::size_t cap) {
  std::shared_ptr<Generation> cur;
  {
    std::shared_lock lock(global_lock());
    cur = global().current;
  }
  if (!cur) return std::unexpected(std::string("index not initialized"));
  try {
    if (cur->spool == spool_dir && follow_spool(*cur) == Follow::up_to_date) return Refresh::followed;
  } catch (const std::exception& e) {
    log().warn("textdex: adding new pastes failed, rebuilding: {}", e.what());
  }
  if (auto r = reindex_spool(spool_dir, cap); !r) return std::unexpected(r.error());
  return Refresh::rebuilt;
}

std::expected<std::vector<search_core::SearchResult>, std::string> search_entries(std::string_view q,
                                                                                  std::uint64_t limit) {
  std::shared_lock lock(global_lock());
  PasteTextdexIndex& g = global();
  if (!g.current) return std::unexpected(std::string("index not initialized"));
  if (limit == 0) return std::unexpected(std::string("limit must be at least 1"));
  try {
    try {
      if (follow_spool(*g.current) == Follow::rewritten && !rebuild_running()) {
        // Once per generation: the rebuild swaps in a new one.
        bool first = false;
        {
          std::lock_guard w(g.current->write_mu);
          first = !std::exchange(g.current->rebuild_asked, true);
        }
        if (first) rebuild_in_background(g.current->spool);
      }
    } catch (const std::exception& e) {
      // New pastes wait for the next look; the search answers from what is there.
      log().warn("textdex: adding new pastes failed: {}", e.what());
    }
    const std::string expr = match_expression(q);
    if (expr.empty()) return std::vector<search_core::SearchResult>{};
    Handle h(g.current);
    Reader& rd = h.reader();
    if (!rd.scan.st) prepare(rd.db.db, kRankScan, rd.scan);
    if (!rd.stored.st) prepare(rd.db.db, kStored, rd.stored);
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset_scan{rd.scan.st}, reset_stored{rd.stored.st};
    bind_text(rd.scan.st, 1, expr);
    const auto sizes = g.current->row_sizes();
    const std::vector<std::int64_t> best = best_rows(rd.db.db, rd.scan.st, sizes.get(), alternatives_only(expr),
                                                     static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1u << 30)));
    std::vector<search_core::SearchResult> out;
    std::vector<std::string> seen;
    int rc = SQLITE_DONE;
    for (std::int64_t rowid : best) {
      sqlite3_stmt* st = rd.stored.st;
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, rowid);
      if ((rc = sqlite3_step(st)) != SQLITE_ROW) {
        if (rc != SQLITE_DONE) break;
        continue;  // a row without its document is passed over
      }
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      auto stored = qy::json::parse(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
      if (!stored || !stored->is_object()) continue;  // an unreadable stored document is passed over
      auto text = [&](const char* k) -> std::optional<std::string> {
        auto m = stored->find(k);
        if (m == stored->end() || !m->is_string()) return std::nullopt;
        return m->get<std::string>();
      };
      search_core::SearchResult r;
      r.id = text("id").value_or("");
      if (std::find(seen.begin(), seen.end(), r.id) != seen.end()) continue;
      seen.push_back(r.id);
      r.title = text("title").value_or("");
      r.description = text("description");
      r.timestamp = text("timestamp").value_or("");
      r.match_type = "content";
      r.url = "/paste/" + r.id;
      r.source = "paste";
      out.push_back(std::move(r));
      rc = SQLITE_DONE;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rd.db.db, "search");
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool rebuild_running() {
  PasteTextdexIndex& g = global();
  std::lock_guard flag(g.rebuild_mu);
  return g.rebuilding;
}

IndexStatus index_status() {
  IndexStatus st;
  st.rebuilding = rebuild_running();
  std::shared_lock lock(global_lock());
  PasteTextdexIndex& g = global();
  if (!g.current) return st;
  st.dir = g.dir;
  try {
    Handle h(g.current);
    Stmt s;
    prepare(h.reader().db.db, "SELECT count(*) FROM docs", s);
    if (sqlite3_step(s.st) != SQLITE_ROW) fail(h.reader().db.db, "count");
    st.documents = static_cast<std::uint64_t>(sqlite3_column_int64(s.st, 0));
    st.open = true;
  } catch (const std::exception&) {
    st.open = false;
  }
  return st;
}

void reset_for_tests() {
  std::unique_lock lock(global_lock());
  global().current.reset();
  global().dir.clear();
}

void set_rebuild_hook(std::function<void()> hook) { rebuild_hook() = std::move(hook); }

}  // namespace quillory::textdex_search
