// Reaches the throw-away PostgreSQL server that the test script starts.
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

TEST(Postgres, SelectOne) {
  const char* url = std::getenv("QUILLORY_TEST_PG");
  if (!url || !*url) GTEST_SKIP() << "QUILLORY_TEST_PG is not set; no test database";
  // libpq returns a connection object even when connecting failed, so the status has to be
  // checked, and the object still carries the message and needs PQfinish.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // Declared after the connection, so the result is cleared before the connection closes. The
  // final 0 asks for text format, which is why the value is compared as a string.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(conn.get(), "select 1", 0, nullptr, nullptr, nullptr, nullptr, 0), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  ASSERT_EQ(PQntuples(res.get()), 1);
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "1");
}

}  // namespace
