// The arrival feed over a fixture index: filters, order, limits and the
// query refusals of its route.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/json/writer.hpp"
#include "server/core/routes.hpp"
#include "server/work/arrivals.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using namespace quillory;

namespace {

// Builds one index record with its newline. keywords and reply are pasted in as raw JSON, so a
// caller quotes a reply id itself, while the default is a bare null.
std::string line(std::string id, std::string stamp, std::string author, std::string keywords,
                 std::string reply = "null") {
  return R"({"id":")" + id + R"(","title":"T )" + id + R"(","author":")" + author +
         R"(","client":"cli","description":null,"keywords":)" + keywords + R"(,"cid":"bafk)" + id +
         R"(","timestamp":")" + stamp + R"(","reply_to":)" + reply + R"(,"size":3})" + "\n";
}

class Arrivals : public ::testing::Test {
 protected:
  // The records are chosen to collide: b and d share a stamp, "x" and "X" differ only in case, c
  // has no author or keywords, and one line is not JSON and must not disturb the rest.
  void SetUp() override {
    std::ofstream out(dir_.path() / "index.jsonl");
    out << line("a", "20250101_000000", "ann", R"(["x"])")
        << line("b", "20250103_000000", "bob", R"(["x","ooda:open"])", R"("a")")
        << "not a record\n"
        << line("c", "20250102_000000", "", R"([])")
        << line("d", "20250103_000000", "ann", R"(["X"])", R"("b")");
  }
  std::vector<std::string> ids(const ooda::PastesParams& p) {
    std::vector<std::string> out;
    for (const auto& a : ooda::arrivals(p, dir_.path().string(), "/base")) out.push_back(a["id"]);
    return out;
  }
  qy::testing::TempDir dir_;
};

TEST_F(Arrivals, FiltersOrderAndLimits) {
  using V = std::vector<std::string>;
  // The rows also fix the edges: a limit of 0 still gives one record, "since" leaves out c, whose
  // stamp equals it, and author and keyword match by exact case.
  struct {
    ooda::PastesParams p;
    V want;
  } cases[] = {
      {{}, {"b", "d", "c", "a"}},  // equal stamps keep file order
      {{.limit = 0}, {"b"}},
      {{.limit = 2}, {"b", "d"}},
      {{.since = "20250102_000000"}, {"b", "d"}},
      {{.author = "ann"}, {"d", "a"}},
      {{.author = "Ann"}, {}},
      {{.reply_to = "a"}, {"b"}},
      {{.keyword = "x"}, {"b", "a"}},
      {{.limit = 1, .author = "ann", .keyword = "X"}, {"d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.p), c.want);

  // Compares the whole text of one record, which pins the key order and a url built from the base,
  // "/paste/" and the id.
  auto first = ooda::arrivals({.limit = 1}, dir_.path().string(), "/base").at(0);
  EXPECT_EQ(qy::json::dump(first),
            R"({"author":"bob","cid":"bafkb","client":"cli","description":null,"id":"b","keywords":["x","ooda:open"],)"
            R"("reply_to":"a","size":3,"timestamp":"20250103_000000","title":"T b","url":"/base/paste/b"})");
  // A folder that does not exist gives an empty feed, not an error.
  EXPECT_TRUE(ooda::arrivals({}, (dir_.path() / "none").string(), "").empty());
}

TEST_F(Arrivals, RouteReadsItsQuery) {
  // The environment is set before the route is registered and served, so the requests read the
  // fixture's index and not a real spool.
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", dir_.path().string());
  env.unset("BASE_PATH");
  core::RouteSink sink(std::make_shared<const core::State>());
  ooda::register_arrival_route(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server{qy::http::App(std::move(router))};

  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, and is still
  // accepted, while "%2B5" decodes to "+5" and is refused for its sign. The "since" row uses the
  // newest stamp, so nothing is later and the list is empty.
  struct {
    std::string query;
    int status;
    std::string body;  // a prefix
  } cases[] = {
      {"?limit=1&author=ann", 200, R"([{"author":"ann","cid":"bafkd")"},
      {"?limit=600&since=20250103_000000", 200, "[]"},
      {"?author=&keyword=", 200, R"([{"author":"bob")"},
      // An empty field is none given; past any cap is the cap.
      {"?limit=", 200, R"([{"author":"bob")"},
      {"?limit=18446744073709551616&author=ann", 200, R"([{"author":"ann","cid":"bafkd")"},
      {"?limit=-1", 400, "Query deserialize error: limit: expected a whole number (digits only)"},
      {"?limit=5x", 400, "Query deserialize error: limit: expected a whole number (digits only)"},
      {"?limit=%2B5", 400, "Query deserialize error: limit: expected a whole number (digits only)"},
      {"?limit=null", 400, "Query deserialize error: limit: expected a whole number (digits only)"},
      {"?author=a&author=b", 400, "Query deserialize error: duplicate field `author`"},
  };
  for (const auto& c : cases) {
    auto r = server.get("/api/pastes" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.query << " -> " << r.body;
  }
}

}  // namespace
