// The server's PostgreSQL connection pool, on libpq. Connections are made on
// demand, at most max_connections at once; a caller waits a short while for
// a free one and is then refused. Every connection carries a connect
// time-out and a statement time-out, and statements take their values only
// as bound parameters (text form), never as text pasted into the SQL.
// A connection goes back to the pool when its Client is dropped; one that
// broke is closed instead. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct pg_conn PGconn;

namespace quillory::search {

struct PgSettings {
  std::string host = "localhost";
  std::uint16_t port = 5432;
  std::string db = "postgres";
  std::string user = "postgres";
  // A full libpq connection string or URL; when set it replaces the four
  // fields above (the time-outs still apply).
  std::string conninfo;
  // Further server options ("-c name=value ..."), after the time-out.
  std::string extra_options;
  std::chrono::seconds connect_timeout{3};
  std::chrono::milliseconds statement_timeout{5000};
  std::size_t max_connections = 8;
  std::chrono::milliseconds wait_for_free{2000};
  // Most rows one statement may return before it counts as failed.
  std::size_t max_rows = 10000;
};

// Rows of one statement, every value in text form (null stays absent).
struct PgRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class PgPool {
 public:
  explicit PgPool(PgSettings settings);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  class Client {
   public:
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();
    // One parameterised statement ($1, $2, ... in the SQL).
    std::expected<PgRows, std::string> query(std::string_view sql,
                                             const std::vector<std::optional<std::string>>& params);

   private:
    friend class PgPool;
    Client(PgPool* pool, PGconn* conn) : pool_(pool), conn_(conn) {}
    PgPool* pool_;
    PGconn* conn_;
  };

  // A free connection, a new one, or the error text of the attempt.
  std::expected<Client, std::string> get();

  const PgSettings& settings() const { return settings_; }

 private:
  void give_back(PGconn* conn);
  std::expected<PGconn*, std::string> connect() const;

  PgSettings settings_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<PGconn*> idle_;
  std::size_t open_ = 0;
};

}  // namespace quillory::search
