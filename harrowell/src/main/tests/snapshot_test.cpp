// The snapshot slot and its rebuilds, with the fake scan; the lists the
// stores are given.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "harrowell/tests/support/fake_scan.hpp"
#include "harrowell/tests/support/ledger_tree.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;

// Checks how one App fills, serves, refreshes and empties its index snapshot while scans overlap.
// The fixture installs a fake scan whose result has as many rows as its call number, so a row
// count tells which scan an answer came from: 2 rows mean the second call. Several tests hold the
// scan, act while it is stuck, then release and join it before they look at the outcome. The
// start_stores hook records how often the stores were started and which lists they got. The last
// test swaps in the real scan over a ledger tree on disk.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() : app(std::make_shared<App>()) {
    scan.install(*app);
    // A scheduled rebuild can reach this hook off the test thread, hence the lock; the tests read
    // the recorded values without it, once the rebuild has been joined or has returned.
    app->start_stores = [this](App&, const DirList& d, const std::vector<std::string>& n) {
      std::lock_guard lock(mu);
      ++store_starts;
      dirs = d;
      names = n;
    };
  }
  // Joins before the members are destroyed, since a scan still running could lead to the hook,
  // which writes dirs and names through this.
  ~SnapshotTest() override { scan.join(); }
  // An error counts as 0 rows, which no successful fake scan gives, so a comparison with 1 or more
  // also proves success.
  std::uint64_t rows_of(const std::expected<SnapshotPtr, std::string>& r) { return r ? (*r)->index.rows : 0; }

  testing::FakeScan scan;  // joined after the App's last user
  AppPtr app;
  std::mutex mu;
  int store_starts = 0;
  DirList dirs;
  std::vector<std::string> names;
};

// With an empty slot a read does not wait: it gets the warming error and a rebuild is scheduled.
// Eight such reads while the scan is held must share one rebuild, which the rebuilding flag marks
// until it ends.
TEST_F(SnapshotTest, ConcurrentWarmingRequestsScheduleOneRebuild) {
  scan.hold();
  std::vector<std::thread> ts;
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto r = snapshot(app, false);
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
      errors[i] = r ? "snapshot" : r.error();
    });
  for (auto& t : ts) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "warming: the first index scan is still running");
  ASSERT_TRUE(scan.wait_calls(1));
  EXPECT_TRUE(app->rebuilding.load());
  EXPECT_EQ(health_document(*app)["status"], "warming");
  scan.release();
  scan.join();
  EXPECT_FALSE(app->rebuilding.load());
  EXPECT_EQ(rows_of(snapshot(app, false)), 1u);
  EXPECT_EQ(scan.calls(), 1);
  EXPECT_EQ(store_starts, 1);
}

TEST_F(SnapshotTest, StaleIsServedWhileOneRebuildRuns) {
  app->index_ttl = 1s;
  ASSERT_EQ(rows_of(rebuild(app)), 1u);
  // With a time to live of 1000 ms, age 999 is fresh and age 1000 is stale. The join before the
  // count lets a rebuild started by this read show up in it.
  scan.advance(999ms);
  EXPECT_EQ(rows_of(snapshot(app, false)), 1u);
  scan.join();
  EXPECT_EQ(scan.calls(), 1);  // still fresh
  scan.advance(1ms);           // exactly as old as the time to live: stale
  scan.hold();
  EXPECT_EQ(rows_of(snapshot(app, false)), 1u);
  ASSERT_TRUE(scan.wait_calls(2));
  // Further stale reads while call 2 is held get the old row count and start no third scan.
  EXPECT_EQ(rows_of(snapshot(app, false)), 1u);
  EXPECT_EQ(rows_of(snapshot(app, false)), 1u);
  scan.release();
  scan.join();
  EXPECT_EQ(scan.calls(), 2);
  EXPECT_EQ(app->current()->index.rows, 2u);
}

// A refresh must not be answered or overwritten by a rebuild that began before it. It waits, then
// scans for itself, so it returns 2 rows and the slot ends with 2; both rebuilds start the stores.
TEST_F(SnapshotTest, RefreshDuringBackgroundRebuildStoresLast) {
  scan.hold();
  ASSERT_TRUE(schedule_rebuild(app));
  ASSERT_TRUE(scan.wait_calls(1));
  std::expected<SnapshotPtr, std::string> refreshed;
  std::thread t([&] { refreshed = snapshot(app, true); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(scan.calls(), 1);  // the refresh waits for the rebuild lock
  scan.release();
  t.join();
  scan.join();
  EXPECT_EQ(rows_of(refreshed), 2u);
  EXPECT_EQ(app->current()->index.rows, 2u);
  EXPECT_EQ(store_starts, 2);
  EXPECT_FALSE(app->rebuilding.load());
}

// A refresh is a POST under the cross-site rule: a GET reads whatever its
// query says, so an image on another page rescans nothing. A read during
// a rescan is answered from the last complete snapshot.
TEST_F(SnapshotTest, RefreshIsAPostAndReadsGoOnDuringOne) {
  ASSERT_EQ(rows_of(rebuild(app)), 1u);
  auto http = http_app(app, route_table());
  // The GETs get 200 as plain reads in spite of their refresh parameter and foreign headers. The
  // POSTs are refused for a foreign Origin, for the opaque origin null, and for a same-site fetch,
  // which is weaker than same-origin.
  struct Case {
    const char* method;
    const char* target;
    std::vector<qy::http::Headers::Field> fields;
    int status;
  } cases[] = {
      {"GET", "/?refresh=1", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 200},
      {"GET", "/index.json?refresh=1", {{"Sec-Fetch-Site", "same-site"}}, 200},
      {"GET", "/index.json?refresh=yes", {}, 200},
      {"POST", "/", {{"Origin", "http://127.0.0.1:9"}}, 403},
      {"POST", "/index.json", {{"Origin", "null"}}, 403},
      {"POST", "/index.json", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    qy::http::Headers headers;
    for (const auto& [k, v] : c.fields) headers.add(k, v);
    auto r = testing::call(http, c.method, c.target, "", headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 403) EXPECT_EQ(r.body, R"({"error":"cross-site request refused"})");
  }
  EXPECT_EQ(scan.calls(), 1);

  // The operator's refresh, held in the middle of its scan.
  scan.hold();
  qy::http::Response refreshed;
  // Needs its own thread, because the POST returns after its scan and that scan is held. It passes
  // neither Origin nor Sec-Fetch-Site and is accepted.
  std::thread refresher([&] { refreshed = testing::call(http, "POST", "/index.json"); });
  ASSERT_TRUE(scan.wait_calls(2));
  auto read = testing::call(http, "GET", "/index.json");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(nlohmann::json::parse(read.body)["ledger_rows"], 1);
  EXPECT_EQ(testing::call(http, "GET", "/").status, 200);
  scan.release();
  refresher.join();
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(refreshed.body)["ledger_rows"], 2);
  EXPECT_EQ(nlohmann::json::parse(testing::call(http, "GET", "/index.json").body)["ledger_rows"], 2);
}

// A failed scan must clear the rebuilding flag, which would otherwise announce a rebuild that has
// ended, and must leave the empty slot empty.
TEST_F(SnapshotTest, FailingScanClearsTheFlag) {
  scan.fail(true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(schedule_rebuild(app));
  scan.join();
  // A background rebuild has no caller to hand the error to, so it is printed with a prefix; the
  // refresh below returns its error without one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "index rebuild: index task: scan 1 failed\n");
  EXPECT_FALSE(app->rebuilding.load());
  EXPECT_EQ(app->current(), nullptr);
  auto refreshed = snapshot(app, true);
  EXPECT_EQ(refreshed.error(), "index task: scan 2 failed");
  scan.fail(false);
  EXPECT_FALSE(snapshot(app, false));  // schedules another
  scan.join();
  EXPECT_EQ(scan.calls(), 3);
  // Failed calls are numbered too, so the third call gives 3 rows, while the stores were started
  // for that one success.
  EXPECT_EQ(rows_of(snapshot(app, false)), 3u);
  EXPECT_EQ(store_starts, 1);
}

// An invalidated slot looks like a first start: warming status, the same error text, and a read
// that schedules the scan which fills it again.
TEST_F(SnapshotTest, InvalidateEmptiesTheSlot) {
  ASSERT_TRUE(rebuild(app));
  EXPECT_EQ(health_document(*app)["status"], "up");
  invalidate(app);
  EXPECT_EQ(health_document(*app)["status"], "warming");
  EXPECT_EQ(snapshot(app, false).error(), "warming: the first index scan is still running");
  scan.join();
  EXPECT_EQ(rows_of(snapshot(app, false)), 2u);
}

TEST_F(SnapshotTest, ListsHandedToTheStores) {
  testing::LedgerTree t;
  const std::string onb = t.checkout("time-2025/01-jan/07/onb");
  const std::string off = t.checkout("elsewhere/off");
  const std::string mir = t.plain_dir("m/mir.git");
  const std::string mir2 = t.plain_dir("m/nog.git");
  const std::string nog = t.plain_dir("plain/nog");
  t.time_root("time-2025", {"01-jan/07/onb"});
  t.row({"checkout", "o", "onb", onb});
  t.row({"checkout", "o", "off", off, "https://gitlab.com/o/off"});
  t.row({"checkout", "o", "nog", nog});
  t.row({"mirror", "o", "nog", mir2});
  t.row({"mirror", "o", "mir", mir, "https://github.com/o/mir"});
  t.row({"mirror", "o", "mmiss", t.at("m/none.git")});
  t.row({"checkout", "o", "gone", t.at("absent")});
  t.row({"", "o", "bare-name", "/x"});
  app->master_list = t.write();
  app->time_root_prefix = t.prefix();
  app->scan = harrowell::scan;
  ASSERT_TRUE(rebuild(app));
  // Entries whose directory is absent, such as gone and mmiss, drop out. nog has both a checkout
  // and a mirror, and the checkout is the one given.
  EXPECT_EQ(dirs, (DirList{{"o/off", off}, {"o/nog", nog}, {"o/mir", mir}, {"o/onb", onb}}));
  // Names need no directory, so gone, mmiss and bare-name are here. off is left out for its
  // gitlab.com URL, while entries without a URL stay.
  EXPECT_EQ(names, (std::vector<std::string>{"o/nog", "o/bare-name", "o/gone", "o/mir", "o/mmiss", "o/onb"}));

  // An entry without a checkout path in another state gives its mirror.
  Index idx;
  // github.com stands in the path of this URL, not in its host, and the entry is still listed.
  idx.entries.push_back({"o", "m", std::nullopt, "/mirror", "OFF_LAYOUT", "https://example.org/github.com"});
  EXPECT_EQ(directory_list(idx), (DirList{{"o/m", "/mirror"}}));
  EXPECT_EQ(github_list(idx, "github.com"), (std::vector<std::string>{"o/m"}));
}

}  // namespace
}  // namespace harrowell
