// The search rows over a real server on loopback: row binding, segment
// decoding, and the routes that wait on PostgreSQL on the outbound pool.
#include "server/search/routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "server/search/tests/fixture.hpp"
#include "tests/support/loopback.hpp"

namespace {

using nlohmann::json;
namespace t = quillory::search::testing;

// Builds the search routes the way a server does and calls them over HTTP, so binding, path
// decoding and the handlers are tested together. The order matters: the state gets its pool, the
// sink collects the routes and mounts them on the router, and the router is then moved into the
// server. The pool cannot connect, so the answers come from one paste in the spool.
TEST(SearchRoutes, ServedOverLoopback) {
  t::Spool spool;
  spool.env().set("SEARCH_CONFIG", spool.path() + "/none.json");
  spool.env().set("SEARCH_DIRS", spool.path() + "/no-docs");
  spool.env().set("JOLV_CHAT_LOGS", "");
  // A value left in the environment would otherwise choose the backend.
  spool.env().unset("SEARCH_BACKEND");
  spool.add({.id = "r1", .title = "Harbour lights", .timestamp = "20250101_000000", .ipfs_cid = "bafkHARBOUR"});
  spool.write_file("r1.txt", "Title: Harbour lights\n\nbody");
  auto state = std::make_shared<quillory::core::State>();
  state->pg_pool = t::stopped_pool();
  quillory::core::RouteSink sink(state);
  quillory::handlers::register_search_routes(sink);
  ASSERT_TRUE(sink.errors().empty());
  // An exact count, to be changed together with the route table.
  EXPECT_EQ(sink.bound_count(), 20u);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  ASSERT_TRUE(server.started());
  const std::string base = server.base_url();

  auto search = qy::testing::call(base, "GET", "/api/search?q=harbour&sources=paste");
  EXPECT_EQ(search.status, 200);
  auto s = qy::json::parse(search.body);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["total"], 1);

  auto cid = qy::testing::call(base, "GET", "/api/cid-search?q=harbour");
  EXPECT_EQ(cid.status, 200);
  auto c = qy::json::parse(cid.body);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["backend"], "spool");
  EXPECT_EQ((*c)["count"], 1);

  // An encoded slash reaches the handler decoded, and names no paste.
  auto slash = qy::testing::call(base, "GET", "/api/ipld/cid/r1%2Fx");
  // "r1/x" arrives as one segment, so the path is split before "%2F" is decoded.
  EXPECT_EQ(slash.body, R"({"cid":"r1/x","found":false})");
  auto found = qy::testing::call(base, "GET", "/api/ipld/cid/r1");
  EXPECT_NE(found.body.find(R"("paste_id":"r1")"), std::string::npos) << found.body;

  // The body and its type are well formed, so 501 is the route's own answer.
  auto task = qy::testing::call(base, "POST", "/api/blackboards/tasks", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(task.status, 501);
}

}  // namespace
