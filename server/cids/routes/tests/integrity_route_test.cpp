/*
 * Tests the integrity route once through a loopback server with a prepared spool, and twice by
 * calling api_spool_integrity_with with a scan function of the test's own, which makes a failure
 * and an overlap happen on demand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "server/cids/routes/routes.hpp"
#include "server/cids/routes/tests/live_server.hpp"
#include "tests/support/support.hpp"

namespace h = quillory::handlers;
namespace si = quillory::spool_integrity;

TEST(SpoolIntegrityRoute, AnswersTheReportOfTheServersSpool) {
  qy::testing::TestHome home;
  home.apply_env();
  std::string bad;
  // Thirty replacement characters of three bytes each take 90 bytes, and the resize fills the file
  // with x up to 300. The report must give both numbers, 300 and 30.
  for (int i = 0; i < 30; ++i) bad += "\xEF\xBF\xBD";
  bad.resize(300, 'x');
  std::ofstream(home.spool() / "lossy.bin", std::ios::binary) << bad;
  auto server = quillory::cids_test::start_cid_rows();
  ASSERT_TRUE(server);
  auto r = qy::testing::call(server->base_url(), "GET", "/api/spool-integrity");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(qy::testing::header_of(r, "content-type").substr(0, 16), "application/json");
  // Only the start and the end of the body are compared, because the value of elapsed_ms between
  // them differs from run to run.
  EXPECT_TRUE(r.body.starts_with(
      R"({"scanned":1,"damaged":[{"name":"lossy.bin","bytes":300,"replacement_chars":30}],"skipped":0,"truncated":false,"elapsed_ms":)"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"budget_ms":20000})")) << r.body;
}

TEST(SpoolIntegrityRoute, AFailedScanAnswers500AsText) {
  auto r = h::api_spool_integrity_with([](const std::string&) -> si::Report { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "scan failed: disk gone");
}

TEST(SpoolIntegrityRoute, TwoConcurrentRequestsCostOneScan) {
  std::atomic<int> runs{0};
  auto slow = [&](const std::string&) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return si::Report{};
  };
  int status[2] = {0, 0};
  std::thread a([&] { status[0] = h::api_spool_integrity_with(slow).status; });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Starts only once the first scan has counted itself in runs. That scan then sleeps for 300 ms,
  // which gives this request time to join it.
  std::thread b([&] { status[1] = h::api_spool_integrity_with(slow).status; });
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(status[0], 200);
  EXPECT_EQ(status[1], 200);
}
