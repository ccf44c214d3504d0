// The bundle routes gather what they name within a bound of their own and
// under the whole-paste budget: a request naming more than 64 MiB of paste
// files in all (one paste named again and again counts each time) is
// refused 413 before any is read, one that finds the budget taken is
// answered 503 with Retry-After, one whose client has gone stops; none of
// them stores anything.
#include <gtest/gtest.h>

#include <memory>

#include "lib/json/value.hpp"
#include "server/core/tests/whole_budget.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/search/bundle.hpp"
#include "server/search/result_chunks.hpp"
#include "server/search/results_bundle.hpp"
#include "server/search/tests/fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace t = quillory::search::testing;
namespace h = quillory::handlers;

struct Gone : qy::http::PeerLink {
  bool gone() override { return true; }
};

struct Route {
  const char* name;
  qy::http::Response (*call)(qy::http::Request&, quillory::accounts::Sessions*);
  std::string (*body)(int times);  // names the 1 MiB paste "p1" that many times
};

std::string results(int times) {
  std::string b = R"({"results":[)";
  for (int i = 0; i < times; ++i) b += std::string(i ? "," : "") + R"({"id":"p1"})";
  return b + "]}";
}
std::string pastes(int times) {
  std::string b = R"({"pastes":[)";
  for (int i = 0; i < times; ++i) b += std::string(i ? "," : "") + R"("p1")";
  return b + "]}";
}

const Route kRoutes[] = {
    {"/api/search-results-bundle", h::api_search_results_bundle, results},
    {"/api/search-results-chunks", h::api_search_results_chunks, results},
    {"/api/bundle", h::api_bundle, pastes},
};

TEST(Gather, EachBundleRouteKeepsToItsBoundAndTheBudget) {
  t::Spool spool;
  quillory::core::Bounds b;
  b.paste_work_wait_seconds = 0;
  quillory::core::set_bounds(b);
  // A paste file of 1 MiB (its header included), in lines that differ.
  std::string body;
  for (int i = 0; body.size() < (1u << 20) - 64; ++i) body += "line " + std::to_string(i) + " of the paste\n";
  spool.add({.id = "p1", .title = "One", .body = body});
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  auto request = [&](const Route& r, const std::string& text) {
    qy::http::Headers hs;
    hs.add("Content-Type", "application/json");
    hs.add("Cookie", "jolv_session=" + token);
    return qy::http::Request::with_body("POST", r.name, text, hs);
  };
  auto& budget = quillory::core::paste_work_budget();

  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.name);
    // 65 times 1 MiB: past the bound, refused before anything is read (the
    // budget, held meanwhile, is never asked).
    auto held = quillory::core::testing::hold_whole(budget);
    ASSERT_EQ(budget.in_flight(), budget.capacity());
    auto many = request(r, r.body(65));
    auto refused = r.call(many, &sessions);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body,
              R"({"error":"the pastes named hold more than 67108864 bytes in all: one request gathers at most that much"})");
    // Within the bound, but the budget is taken and no wait is allowed.
    auto one = request(r, r.body(1));
    auto busy = r.call(one, &sessions);
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.headers.get("retry-after").value_or(""), "2");
    held.clear();
    // The client has gone: the work stops and its answer closes the connection.
    auto left = request(r, r.body(3));
    auto link = std::make_shared<Gone>();
    left.set_peer_link(link);
    auto stopped = r.call(left, &sessions);
    EXPECT_EQ(stopped.status, 503);
    EXPECT_TRUE(stopped.close);
    EXPECT_EQ(h::read_index_entries(spool.path()).size(), 1u) << "a refused request stored a paste";
  }
  // Within the bound and with the budget free each is stored.
  for (const auto& r : kRoutes) {
    auto within = request(r, r.body(2));
    auto ok = r.call(within, &sessions);
    EXPECT_EQ(ok.status, 200) << r.name << ": " << ok.body.substr(0, 200);
  }
  EXPECT_EQ(budget.in_flight(), 0u);
}

}  // namespace
