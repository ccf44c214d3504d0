/*
 * Lends PostgreSQL connections to callers and runs parameterised statements on them. get() reuses
 * an idle connection or reserves a slot and opens a new one, then wraps it in a Client whose
 * destructor hands it back through give_back(). mu_ guards idle_ and open_, where open_ counts
 * idle, lent and still connecting connections alike. Failures come back as error text in
 * std::expected.
 */
#include "server/search/pg_pool.hpp"

#include <libpq-fe.h>

#include <utility>

#include "lib/text/text.hpp"

namespace quillory::search {

namespace {

std::string conn_error(const PGconn* conn) {
  const char* m = conn ? PQerrorMessage(conn) : nullptr;
  std::string s = m && *m ? m : "connection failed";
  return std::string(qy::text::trim_ascii(s));
}

}  // namespace

PgPool::PgPool(PgSettings settings) : settings_(std::move(settings)) {}

// Closes idle connections only. A Client keeps a plain pointer to its pool, so every Client must
// be gone before the pool is.
PgPool::~PgPool() {
  std::lock_guard lock(mu_);
  for (PGconn* c : idle_) PQfinish(c);
  idle_.clear();
}

std::expected<PGconn*, std::string> PgPool::connect() const {
  // The key and value arrays hold bare pointers, so these strings must live until
  // PQconnectdbParams returns.
  const std::string connect_timeout = std::to_string(settings_.connect_timeout.count());
  std::string options = "-c statement_timeout=" + std::to_string(settings_.statement_timeout.count());
  if (!settings_.extra_options.empty()) options += " " + settings_.extra_options;
  const std::string port = std::to_string(settings_.port);
  std::vector<const char*> keys, values;
  if (!settings_.conninfo.empty()) {
    keys.push_back("dbname");
    values.push_back(settings_.conninfo.c_str());
  } else {
    keys.insert(keys.end(), {"host", "port", "dbname", "user"});
    values.insert(values.end(), {settings_.host.c_str(), port.c_str(), settings_.db.c_str(), settings_.user.c_str()});
  }
  keys.insert(keys.end(), {"connect_timeout", "options", "application_name", nullptr});
  values.insert(values.end(), {connect_timeout.c_str(), options.c_str(), "quillory", nullptr});
  // expand_dbname = 1: a URL or key=value text in dbname is expanded; the
  // later keys still apply on top of it.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn) return std::unexpected(std::string("out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    // A failed attempt still yields a PGconn that must be finished, and its message is copied
    // first because it belongs to that object.
    std::string e = conn_error(conn);
    PQfinish(conn);
    return std::unexpected(std::move(e));
  }
  return conn;
}

std::expected<PgPool::Client, std::string> PgPool::get() {
  {
    std::unique_lock lock(mu_);
    // Fixed once, so repeated wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + settings_.wait_for_free;
    while (idle_.empty() && open_ >= settings_.max_connections) {
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= settings_.max_connections)
        return std::unexpected(std::string("timed out waiting for a free connection"));
    }
    // Each dead connection dropped here also lowers open_, so the reservation below stays within
    // the limit: 8 open with one dead and idle goes to 7, then back to 8.
    while (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      if (PQstatus(c) == CONNECTION_OK) return Client(this, c);
      PQfinish(c);
      --open_;
    }
    ++open_;  // reserve the slot while connecting outside the lock
  }
  auto conn = connect();
  if (!conn) {
    std::lock_guard lock(mu_);
    // Gives the reserved slot back and wakes a waiter; otherwise each failed attempt would shrink
    // the pool for good.
    --open_;
    freed_.notify_one();
    return std::unexpected(conn.error());
  }
  return Client(this, *conn);
}

void PgPool::give_back(PGconn* conn) {
  std::lock_guard lock(mu_);
  // A connection left inside a transaction is closed too, so the next borrower never inherits it.
  // Either branch makes room, hence the notify after both.
  if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) {
    idle_.push_back(conn);
  } else {
    PQfinish(conn);
    --open_;
  }
  freed_.notify_one();
}

// The source is left with a null conn_, so its destructor returns nothing and the connection goes
// back once.
PgPool::Client::Client(Client&& o) noexcept : pool_(o.pool_), conn_(std::exchange(o.conn_, nullptr)) {}
PgPool::Client& PgPool::Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (conn_) pool_->give_back(conn_);
    pool_ = o.pool_;
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}
PgPool::Client::~Client() {
  if (conn_) pool_->give_back(conn_);
}

std::expected<PgRows, std::string> PgPool::Client::query(std::string_view sql,
                                                         const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // A string_view need not end in a null byte, which libpq requires.
  const std::string text(sql);
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                   nullptr, 0),
      &PQclear);
  if (!res) return std::unexpected(conn_error(conn_));
  const ExecStatusType st = PQresultStatus(res.get());
  // A statement that gives no rows, such as an UPDATE, also succeeds and yields an empty PgRows.
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    const char* m = PQresultErrorMessage(res.get());
    std::string e = m && *m ? std::string(qy::text::trim_ascii(m)) : conn_error(conn_);
    return std::unexpected(std::move(e));
  }
  PgRows out;
  const int nrows = PQntuples(res.get());
  const int ncols = PQnfields(res.get());
  // Too many rows is an error, not a cut: with the default of 10000, 10001 rows return none.
  if (static_cast<std::size_t>(nrows) > pool_->settings_.max_rows)
    return std::unexpected("statement gave " + std::to_string(nrows) + " rows, more than " +
                           std::to_string(pool_->settings_.max_rows));
  for (int c = 0; c < ncols; ++c) out.columns.emplace_back(PQfname(res.get(), c));
  out.rows.reserve(static_cast<std::size_t>(nrows));
  for (int r = 0; r < nrows; ++r) {
    auto& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      // Keeps SQL null apart from an empty string.
      if (PQgetisnull(res.get(), r, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(res.get(), r, c), static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
    }
  }
  return out;
}

}  // namespace quillory::search
