// A small spool for the search tests: index lines and paste files written
// the way the server writes them, in a temporary directory that UUCP_SPOOL
// points at for the test's lifetime.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "server/model/index.hpp"
#include "server/model/records.hpp"
#include "server/search/pg_pool.hpp"
#include "tests/support/support.hpp"

namespace quillory::search::testing {

struct PasteSpec {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string body;  // written after a small header; empty: no paste file
  std::uint64_t size = 0;
  std::string timestamp = "20250101_000000";
  std::optional<std::string> ipfs_cid;
  std::string cid;
  std::optional<std::string> uucp_path;  // overrides the spool path
};

class Spool {
 public:
  Spool() : dir_("quillory-search") { env_.set("UUCP_SPOOL", path()); }
  std::string path() const { return dir_.path().string(); }
  qy::testing::ScopedEnv& env() { return env_; }

  void add(const PasteSpec& p) {
    model::PasteIndex r;
    r.id = p.id;
    r.title = p.title;
    r.description = p.description;
    r.keywords = p.keywords;
    r.cid = p.cid;
    r.timestamp = p.timestamp;
    r.filename = p.id + ".txt";
    r.ipfs_cid = p.ipfs_cid;
    r.size = p.size;
    r.uucp_path = p.uucp_path.value_or(path() + "/" + p.id + ".txt");
    if (!p.body.empty()) write_file(p.id + ".txt", "Title: " + p.title + "\n\n" + p.body);
    auto ok = handlers::append_index_record(path(), r);
    if (!ok) std::abort();
  }
  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }

 private:
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
};

// The throw-away database, in a schema of its own per test program so that
// test programs running side by side do not meet.
inline const char* test_pg_url() {
  const char* url = std::getenv("QUILLORY_TEST_PG");
  return url && *url ? url : nullptr;
}

class PgSchema {
 public:
  PgSchema() : name_("qs_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)) {
    exec("CREATE SCHEMA " + name_);
  }
  ~PgSchema() { exec("DROP SCHEMA " + name_ + " CASCADE"); }
  const std::string& name() const { return name_; }
  bool exec(const std::string& sql) {
    PGconn* c = PQconnectdb(test_pg_url());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, ("SET search_path TO " + name_ + "; " + sql).c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      if (!ok) last_error_ = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }
  std::shared_ptr<PgPool> pool() const {
    PgSettings s;
    s.conninfo = test_pg_url();
    s.extra_options = "-c search_path=" + name_;
    return std::make_shared<PgPool>(s);
  }
  const std::string& last_error() const { return last_error_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  std::string last_error_;
};

// A pool aimed at a loopback port where nothing listens.
inline std::shared_ptr<PgPool> stopped_pool() {
  PgSettings s;
  s.host = "127.0.0.1";
  s.port = qy::testing::free_port();
  s.db = "none";
  s.user = "none";
  s.connect_timeout = std::chrono::seconds(2);
  return std::make_shared<PgPool>(s);
}

// The outside table `pastes` with the columns the search reads.
inline constexpr const char* kPastesTable =
    "CREATE TABLE pastes (id text, title text, description text, keywords_json text[], ipfs_cid text, "
    "cid_v0 text, cid_v1 text, witness text, \"timestamp\" text, size bigint, tarquel_addr text, "
    "orbifold_x double precision, orbifold_y double precision, orbifold_z double precision, reply_to text, "
    "root_id text, uucp_path text, search_vector tsvector)";

}  // namespace quillory::search::testing
