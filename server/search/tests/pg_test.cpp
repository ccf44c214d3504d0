// The PostgreSQL paths against the throw-away server of the test script,
// and against a port where nothing listens.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "server/search/backends.hpp"
#include "server/search/pg_pool.hpp"
#include "server/search/routes.hpp"
#include "server/search/tests/fixture.hpp"

namespace h = quillory::handlers;
namespace t = quillory::search::testing;
using nlohmann::json;
using qy::http::Request;

namespace {

// Sets the answers the search handlers give from a PostgreSQL table against those they give when
// the database lets them down. The fixture fills one table with three rows of known text, NULLs
// and dates; the tests call the search function or a handler with its pool and compare ids, order
// and JSON. Two failures are kept apart: with no connection the CID and IPFS searches answer from
// the spool, while a failing statement makes the CID search answer 500. The last test takes
// connections straight from a pool to pin its limit, its wait and its statement time-out.
Request get(const std::string& target) {
  Request r;
  r.method = "GET";
  r.set_target(target);
  return r;
}

// A body that is not JSON is recorded as a failure with its text, and null is handed back, so the
// checks that follow fail on missing values and the test does not dereference an empty result.
json body_of(const qy::http::Response& res) {
  auto j = qy::json::parse(res.body);
  EXPECT_TRUE(j) << res.body;
  return j ? *j : json();
}

// Without a test database the skip in SetUp keeps the test body from running, so the bodies may
// use schema and pool unchecked. The ASSERTs in SetUp do the same when the table cannot be made or
// filled.
class Pg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::test_pg_url()) GTEST_SKIP() << "QUILLORY_TEST_PG is not set; no test database";
    schema.emplace();
    ASSERT_TRUE(schema->exec(t::kPastesTable)) << schema->last_error();
    // Each row has its part: p1 has every column listed here filled, p2 is mostly NULL, and p3 has
    // an empty ipfs_cid where p2 has NULL. The timestamps put p2 first, then p1, then p3.
    // search_vector is written by hand and need not agree with the title: p3 is called "abc" but
    // is indexed under "walrus".
    ASSERT_TRUE(schema->exec(
        "INSERT INTO pastes (id, title, description, keywords_json, ipfs_cid, cid_v0, cid_v1, witness, "
        "\"timestamp\", size, uucp_path, search_vector) VALUES "
        "('p1', 'Walrus facts', 'tusks and ice', ARRAY['sea','cold'], 'bafkAAA', 'QmOne', 'bafyOne', 'w1', "
        " '20250102_000000', 42, '/s/p1.txt', to_tsvector('english', 'walrus walrus walrus ice')), "
        "('p2', 'Penguin', NULL, NULL, NULL, 'QmTwo', NULL, NULL, '20250103_000000', NULL, NULL, "
        " to_tsvector('english', 'penguin ice')), "
        "('p3', 'abc', 'a_c title', NULL, '', 'qmthree', NULL, NULL, '20250101_000000', 7, NULL, "
        " to_tsvector('english', 'walrus'))"))
        << schema->last_error();
    pool = schema->pool();
  }
  // Optional, because it may be built only after the check for a database. It is declared before
  // the pool, so the pool pointer is released first when the fixture is destroyed.
  std::optional<t::PgSchema> schema;
  std::shared_ptr<quillory::search::PgPool> pool;
};

TEST_F(Pg, FullTextRankNullsAndLimit) {
  // The blanks around the term must not matter. Two rows have "walrus" in their vector, p1 and p3;
  // p2 has only "penguin ice".
  auto hits = quillory::db::search_postgres(*pool, "  walrus  ", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "p1");  // three occurrences rank first
  EXPECT_EQ((*hits)[0].keywords, (std::vector<std::string>{"sea", "cold"}));
  EXPECT_EQ((*hits)[0].match_type, "postgres-fts");
  EXPECT_EQ((*hits)[0].source, "postgres");
  EXPECT_EQ((*hits)[0].size, 42u);
  EXPECT_EQ((*hits)[1].id, "p3");
  // "ice" is in the vectors of p1 and p2, so a single hit here is the work of the limit.
  auto one = quillory::db::search_postgres(*pool, "ice", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // p2 is the row with NULL in description, size and keywords; reading it must give an empty text,
  // 0 and an empty list.
  auto penguin = quillory::db::search_postgres(*pool, "penguin", 5);
  ASSERT_TRUE(penguin);
  ASSERT_EQ(penguin->size(), 1u);
  EXPECT_EQ((*penguin)[0].description, "");  // null: the empty text, not null
  EXPECT_EQ((*penguin)[0].size, 0u);
  EXPECT_TRUE((*penguin)[0].keywords.empty());
}

// The same request is sent twice, before and after the table is dropped, and the two totals tell
// which store answered: 2 is p1 and p3 from the table, 1 is s1 from the spool.
TEST_F(Pg, SearchApiAnswersFromTheTableAndFallsBackWhenTheStatementFails) {
  t::Spool spool;
  spool.env().set("SEARCH_BACKEND", "postgres");
  // Names a file that this test does not write, so no settings file takes part in the choice of
  // backend.
  spool.env().set("SEARCH_CONFIG", spool.path() + "/none.json");
  spool.add({.id = "s1", .title = "walrus in the spool"});
  Request r = get("/api/search?q=walrus&sources=paste");
  auto j = body_of(h::api_search(r, pool.get(), nullptr));
  EXPECT_EQ(j["backend"], "postgres");
  EXPECT_TRUE(j["fallback"].is_null());
  EXPECT_EQ(j["total"], 2);
  // The connection works but the statement fails: the spool answers and
  // says why, instead of an empty success.
  ASSERT_TRUE(schema->exec("DROP TABLE pastes"));
  Request again = get("/api/search?q=walrus&sources=paste");
  auto f = body_of(h::api_search(again, pool.get(), nullptr));
  EXPECT_EQ(f["backend"], "spool");
  // The reason must carry the "postgres: " prefix and the server's own message, which names the
  // missing table.
  EXPECT_NE(f["fallback"].get<std::string>().find("postgres: "), std::string::npos);
  EXPECT_NE(f["fallback"].get<std::string>().find("pastes"), std::string::npos) << f["fallback"];
  EXPECT_EQ(f["total"], 1);
}

// Covers matching, order, the exact shape of a row, a request without a term, and a failing
// statement.
TEST_F(Pg, CidSearch) {
  struct Case {
    std::string qs;
    std::vector<std::string> ids;
  } cases[] = {
      {"q=QMONE", {"p1"}},            // ILIKE ignores case
      {"q=a_c", {"p3"}},              // "_" matches one character (title abc, description a_c)
      {"q=Qm", {"p2", "p1", "p3"}},   // newest first
      {"q=ice&x=1", {}},              // the term is "ice&x"
  };
  // The ids are compared as lists, so order counts as well as content. For "Qm" the expected p2,
  // p1, p3 follows the timestamps 20250103, 20250102, 20250101, and p3 is in it only because its
  // "qmthree" matches without regard to case.
  for (const auto& c : cases) {
    Request r = get("/api/cid-search?" + c.qs);
    auto res = h::cid_search(r, pool.get());
    ASSERT_EQ(res.status, 200) << res.body;
    auto j = body_of(res);
    EXPECT_EQ(j["backend"], "postgres");
    std::vector<std::string> ids;
    for (const auto& e : j["results"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, c.ids) << c.qs;
    EXPECT_EQ(j["count"], c.ids.size());
  }
  Request r = get("/api/cid-search?q=QmTwo");
  auto two = body_of(h::cid_search(r, pool.get()))["results"][0];
  // Comparing the whole object pins the set of keys too: a key added to or dropped from a result
  // row breaks this. The NULL columns of p2 come out as "" and its NULL size as 0.
  EXPECT_EQ(two, json({{"cid", "QmTwo"}, {"cid_v1", ""}, {"description", ""}, {"id", "p2"}, {"ipfs_cid", ""},
                       {"size", 0}, {"timestamp", "20250103_000000"}, {"title", "Penguin"}, {"uucp_path", ""},
                       {"witness", ""}}));
  // Without a term the answer is still a success with an empty list, and it has no "backend" key.
  Request none = get("/api/cid-search");
  EXPECT_EQ(body_of(h::cid_search(none, pool.get())), json({{"count", 0}, {"query", ""}, {"results", json::array()}}));
  // Unlike "/api/search" above, the CID search does not turn to the spool when its statement fails
  // on a working connection: it answers 500 with "error" as the sole key.
  ASSERT_TRUE(schema->exec("DROP TABLE pastes"));
  Request broken = get("/api/cid-search?q=x");
  auto res = h::cid_search(broken, pool.get());
  EXPECT_EQ(res.status, 500);
  auto err = body_of(res);
  EXPECT_EQ(err.size(), 1u);
  EXPECT_TRUE(err["error"].is_string());
}

// Rows without an IPFS CID stay out of this search: "walrus" finds p1 alone although p3 is indexed
// under that word. In the last case "&" parts two parameters, whereas the CID search above takes
// it as part of its term.
TEST_F(Pg, IpfsNameSearch) {
  struct Case {
    std::string qs;
    std::vector<std::string> ids;
  } cases[] = {
      {"name=walrus", {"p1"}},
      {"name=a_c", {}},             // p3 has an empty ipfs_cid
      {"cid=bafkAAA", {"p1"}},
      {"cid=BAFKAAA", {}},          // exact
      {"name=ice&cid=bafkAAA", {"p1"}},
  };
  for (const auto& c : cases) {
    Request r = get("/api/search/ipfs?" + c.qs);
    auto j = body_of(h::search_ipfs_by_name(r, pool.get()));
    EXPECT_EQ(j["backend"], "postgres") << c.qs;
    std::vector<std::string> ids;
    for (const auto& e : j["results"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, c.ids) << c.qs;
    // The answer from the table has both keys even when the request gave one of them; the spool
    // answer checked in PgStopped has no "name".
    EXPECT_TRUE(j.contains("name") && j.contains("cid"));
  }
  Request msg = get("/api/search/ipfs?other=1");
  auto m = body_of(h::search_ipfs_by_name(msg, pool.get()));
  // With neither parameter the answer is a hint, not an error status to look for. "query" is "1"
  // here, the value of the unrelated parameter "other".
  EXPECT_EQ(m, json({{"count", 0},
                     {"message", "Please provide either 'name' or 'cid' parameter (or both)"},
                     {"query", "1"},
                     {"results", json::array()}}));
}

TEST_F(Pg, ColumnsOfOtherTypesDoNotBreakTheRequest) {
  // keywords as jsonb, size as text: the odd row is passed over, the rest
  // still answer.
  ASSERT_TRUE(schema->exec("DROP TABLE pastes"));
  // The same column names as before with other types, so the statements still run and the
  // difference shows up only when the rows are read.
  ASSERT_TRUE(schema->exec(
      "CREATE TABLE pastes (id text, title text, description text, keywords_json jsonb, ipfs_cid text, "
      "cid_v0 text, cid_v1 text, witness text, \"timestamp\" text, size text, tarquel_addr text, "
      "orbifold_x float8, orbifold_y float8, orbifold_z float8, reply_to text, root_id text, uucp_path text, "
      "search_vector tsvector)"))
      << schema->last_error();
  // Both rows match "kelp", and "QmK" as well. In "ok" the number 3 is dropped from the keywords
  // and the text '12' becomes 12. In "odd" the keywords are an object and the size is no number.
  ASSERT_TRUE(schema->exec(
      "INSERT INTO pastes (id, title, keywords_json, cid_v0, \"timestamp\", size, search_vector) VALUES "
      "('ok', 'Kelp', '[\"sea\", 3]', 'QmK1', '2', '12', to_tsvector('english', 'kelp')), "
      "('odd', 'Kelp too', '{\"not\": \"a list\"}', 'QmK2', '1', 'lots', to_tsvector('english', 'kelp'))"))
      << schema->last_error();
  auto hits = quillory::db::search_postgres(*pool, "kelp", 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "ok");
  EXPECT_EQ((*hits)[0].keywords, std::vector<std::string>{"sea"});
  EXPECT_EQ((*hits)[0].size, 12u);
  Request r = get("/api/cid-search?q=QmK");
  auto j = body_of(h::cid_search(r, pool.get()));
  // The count is of the rows that could be read: "QmK" fits both QmK1 and QmK2, yet 1 is reported.
  EXPECT_EQ(j["count"], 1);
  EXPECT_EQ(j["results"][0]["id"], "ok");
}

// Needs no database, so it runs where the Pg tests are skipped. Only c1 has an IPFS CID, which
// makes 1 the right count for each search that finds something.
TEST(PgStopped, CidAndIpfsSearchesFallBackToTheCatalogue) {
  t::Spool spool;
  spool.add({.id = "c1", .title = "Lighthouse", .timestamp = "20250101_000000", .ipfs_cid = "bafkLIGHT", .cid = "QmLight"});
  spool.add({.id = "c2", .title = "Dark", .timestamp = "20250102_000000"});
  auto pool = t::stopped_pool();
  // The term is not decoded: "%20LIGHT" would look for "%20light".
  Request undecoded = get("/api/cid-search?q=%20LIGHT");
  EXPECT_EQ(body_of(h::cid_search(undecoded, pool.get()))["count"], 0);
  Request r = get("/api/cid-search?q=LIGHT");
  auto j = body_of(h::cid_search(r, pool.get()));
  EXPECT_EQ(j["backend"], "spool");
  // rfind with start 0 can match only at the very beginning, so this is a test for the prefix.
  EXPECT_EQ(j["fallback"].get<std::string>().rfind("postgres: ", 0), 0u);
  EXPECT_EQ(j["query"], "LIGHT");
  ASSERT_EQ(j["count"], 1);
  EXPECT_EQ(j["results"][0]["cid_v1"], "");
  EXPECT_EQ(j["results"][0]["ipfs_cid"], "bafkLIGHT");

  Request n = get("/api/search/ipfs?name=light");
  auto k = body_of(h::search_ipfs_by_name(n, pool.get()));
  EXPECT_EQ(k["backend"], "spool");
  EXPECT_FALSE(k.contains("name"));
  EXPECT_EQ(k["count"], 1);
  // Exact even in the catalogue: the CID differs from the stored "bafkLIGHT" in case alone and
  // finds nothing, while the name "light" above did match.
  Request c = get("/api/search/ipfs?cid=BAFKLIGHT");
  EXPECT_EQ(body_of(h::search_ipfs_by_name(c, pool.get()))["count"], 0);
  // Neither name nor CID in the catalogue scan: every row with an IPFS CID.
  EXPECT_EQ(quillory::search::ipfs_name_search_spool(spool.path(), "", "", 10).size(), 1u);
  // A blank term gives nothing in the CID scan, the opposite of the name scan just above, where
  // empty arguments mean no filter.
  EXPECT_TRUE(quillory::search::cid_search_spool(spool.path(), "  ", 10).empty());
}

// One connection and a short wait make the limit visible within a single thread: the second get()
// has to fail while the first connection is held.
TEST(PgPool, BoundedAndRefusesWhenFull) {
  if (!t::test_pg_url()) GTEST_SKIP() << "QUILLORY_TEST_PG is not set; no test database";
  quillory::search::PgSettings s;
  s.conninfo = t::test_pg_url();
  s.max_connections = 1;
  s.wait_for_free = std::chrono::milliseconds(50);
  quillory::search::PgPool pool(s);
  {
    auto a = pool.get();
    ASSERT_TRUE(a) << a.error();
    // Asks while `a` still holds the only connection, so this waits the 50 ms and then gives up.
    // `a` is released at the end of the block, which is why the get() after it succeeds.
    auto b = pool.get();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "timed out waiting for a free connection");
    // The value travels as a bound parameter, apart from the statement text, so its quote and
    // semicolon come back as plain characters with the "x" appended.
    auto rows = a->query("SELECT $1::text || 'x'", {std::string("a'); DROP TABLE x; --")});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->rows[0][0], "a'); DROP TABLE x; --x");
  }
  auto again = pool.get();
  ASSERT_TRUE(again);
  // The statement time-out applies.
  quillory::search::PgSettings slow = s;
  slow.statement_timeout = std::chrono::milliseconds(50);
  // A second pool with a limit of its own: `again` still holds the one connection of the first.
  quillory::search::PgPool p2(slow);
  auto c = p2.get();
  ASSERT_TRUE(c);
  // Asks for two seconds against a limit of 50 ms, so the server cancels the statement. The error
  // must carry the server's wording, not a general failure text.
  auto r = c->query("SELECT pg_sleep(2)", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("statement timeout"), std::string::npos) << r.error();
}

}  // namespace
