// The priority scan handler over stand-in scans.
#include <stdexcept>

#include <gtest/gtest.h>

#include "server/work/priority_scan_route.hpp"
#include "tests/support/support.hpp"

namespace quillory::handlers {
namespace {

// Calls the priority scan handler with lambdas in place of the scan, so no spool is read, and
// checks the status and body for a summary, a returned error and a thrown exception.
TEST(PriorityScanRoute, AnswersTheSummaryOrTheError) {
  qy::testing::ScopedEnv env;
  env.unset("UUCP_SPOOL");
  std::string passed;
  auto ok = api_priority_scan([&](const std::string& spool) -> std::expected<priority::ScanSummary, std::string> {
    passed = spool;
    // The fields are given in the order time, spool, scanned, candidates, so 7 and 2 come back as
    // "scanned":7 and "candidates":2; the body lists its keys alphabetically.
    return priority::ScanSummary{"2024-01-01T00:00:00Z", spool, 7, 2};
  });
  EXPECT_EQ(passed, "/mnt/data1/spool/uucp/pastebin");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"candidates":2,"scanned":7,"scanned_at":"2024-01-01T00:00:00Z","spool":"/mnt/data1/spool/uucp/pastebin"})");
  EXPECT_EQ(ok.headers.get("Content-Type").value_or(""), "application/json");

  env.set("UUCP_SPOOL", "/s");
  auto failed = api_priority_scan([](const std::string& spool) -> std::expected<priority::ScanSummary, std::string> {
    return std::unexpected("cannot read " + spool + "/index.jsonl: No such file or directory (os error 2)");
  });
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"j({"error":"cannot read /s/index.jsonl: No such file or directory (os error 2)"})j");

  // An exception also becomes a 500, but its own text is dropped for a fixed message, unlike a
  // returned error.
  auto threw = api_priority_scan([](const std::string&) -> std::expected<priority::ScanSummary, std::string> {
    throw std::runtime_error("disk on fire");
  });
  EXPECT_EQ(threw.status, 500);
  EXPECT_EQ(threw.body, R"({"error":"Blocking thread pool is shut down unexpectedly"})");
}

}  // namespace
}  // namespace quillory::handlers
