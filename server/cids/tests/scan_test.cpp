/*
 * Scans a spool's catalogue, writes the result and reads it back. scan() turns the entries into
 * one row per readable paste plus a report, write_scan() stores the rows as JSON lines and the
 * report in a summary file, and load_scan() rebuilds the snapshot, from the rows alone if the
 * summary cannot be read. The last two tests cover cleaning a list of CIDs and finding the spool
 * directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/cids/scan.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

namespace cc = quillory::cid_collection;

namespace {

const std::string kA = "bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54";
const std::string kB = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";  // "abc", local
const std::string kC = "bafkreihz3tz4xjsflrlpu2upwh24zq2sxvm3banrmfca7v3ifrrzucjh6u";

using qy::testing::put;
using qy::testing::slurp;

// Lays out four pastes: kA stands in p1, p3 and p4, kB only in p1 and kC only in p4. The stored
// "abc" block makes kB available, and the catalogue line for p2 carries kC, which links it. The
// lines for "missing" and "a/b" lead to no paste.
struct ScanSpool : ::testing::Test {
  qy::testing::TestHome home;
  std::string spool;
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    quillory::ipfs_test::put_raw(home.state() / "ipfs", "abc");
    put(home.spool() / "p1.txt", "--- p1 ---\nTitle: One\n\n" + kA + " " + kB + "\n");
    put(home.spool() / "p2.txt", "--- p2 ---\n\nnothing here\n");
    put(home.spool() / "p3.txt", kA);
    put(home.spool() / "p4.txt", kA + "\n" + kC);
    put(home.spool() / "index.jsonl",
        "{\"id\":\"p1\",\"title\":\"One\"}\n{\"id\":\"p1\",\"title\":\"One again\"}\n{\"id\":\"missing\"}\n"
        "{\"id\":\"a/b\"}\n{\"id\":\"p2\",\"title\":\"Two\",\"ipfs_cid\":\"" + kC + "\"}\n{\"id\":\"p3\"}\n"
        "{\"id\":\"p4\"}\n");
  }
  // One line for each paste read, in catalogue order: p1 once despite its two entries, p2 with an
  // empty list, and nothing for the two unreadable entries.
  const std::string rows_json =
      "{\"paste_id\":\"p1\",\"refs\":[{\"cid\":\"" + kA + "\",\"paste_id\":null,\"title\":null,\"available\":false},"
      "{\"cid\":\"" + kB + "\",\"paste_id\":null,\"title\":null,\"available\":true}]}\n"
      "{\"paste_id\":\"p2\",\"refs\":[]}\n"
      "{\"paste_id\":\"p3\",\"refs\":[{\"cid\":\"" + kA + "\",\"paste_id\":null,\"title\":null,\"available\":false}]}\n"
      "{\"paste_id\":\"p4\",\"refs\":[{\"cid\":\"" + kA + "\",\"paste_id\":null,\"title\":null,\"available\":false},"
      "{\"cid\":\"" + kC + "\",\"paste_id\":\"p2\",\"title\":\"Two\",\"available\":false}]}\n";
};

}  // namespace

TEST_F(ScanSpool, CountsAndFiles) {
  auto entries = cc::load_entries(spool);
  auto res = cc::scan(spool, entries);
  // The five references are 2 from p1, 1 from p3 and 2 from p4. kA accounts for three of them but
  // is one unique CID and stands once in unlinked. kB is available yet unlinked, since the two are
  // judged separately.
  EXPECT_EQ(cc::scan_report_json(res.report),
            "{\"pastes\":4,\"pastes_with_refs\":3,\"refs\":5,\"unique_cids\":3,\"linked\":1,\"available\":1,"
            "\"unlinked\":[\"" + kA + "\",\"" + kB + "\"],\"unreadable\":2}");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1740819900));  // 2025-03-01T09:05:00Z
  // Without a rows path the rows go to cid-scan.jsonl in the spool. Passing the time in lets the
  // generated field be compared exactly.
  auto rec = cc::write_scan(spool, std::nullopt, res.rows, res.report, now);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(slurp(home.spool() / "cid-scan.jsonl"), rows_json);
  EXPECT_EQ(slurp(home.spool() / "cid-scan-summary.json"),
            "{\n  \"generated\": \"2025-03-01T09:05:00Z\",\n  \"spool\": \"" + spool + "\",\n  \"rows_path\": \"" +
                spool + "/cid-scan.jsonl\",\n  \"report\": {\n    \"pastes\": 4,\n    \"pastes_with_refs\": 3,\n"
                "    \"refs\": 5,\n    \"unique_cids\": 3,\n    \"linked\": 1,\n    \"available\": 1,\n"
                "    \"unlinked\": [\n      \"" + kA + "\",\n      \"" + kB + "\"\n    ],\n    \"unreadable\": 2\n  }\n}\n");
  auto snap = cc::load_scan(spool);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generated, "2025-03-01T09:05:00Z");
  EXPECT_EQ(snap->report, res.report);
  EXPECT_EQ(snap->rows, res.rows);
}

TEST_F(ScanSpool, APartialScanStillLinksThroughOlderCarriers) {
  auto entries = cc::load_entries(spool);
  // The third argument is the index of the first entry to scan. Links still use the whole
  // catalogue: p2 lies before that index and carries kC.
  auto res = cc::scan(spool, entries, entries.size() - 1);  // p4 only
  ASSERT_EQ(res.rows.size(), 1u);
  EXPECT_EQ(res.rows[0].refs[1].paste_id, "p2");
  EXPECT_EQ(res.report.linked, 1u);
  EXPECT_EQ(res.report.unlinked, std::vector<std::string>{kA});
}

TEST_F(ScanSpool, NoEntriesAndAnotherRowsPath) {
  auto res = cc::scan(spool, {});
  // The summary stays in the spool and records this path, which is how load_scan() finds the rows.
  const std::string other = (home.root() / "elsewhere.jsonl").string();
  ASSERT_TRUE(cc::write_scan(spool, other, res.rows, res.report));
  EXPECT_EQ(slurp(other), "");
  auto snap = cc::load_scan(spool);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rows_path, other);
  EXPECT_EQ(snap->report, cc::ScanReport{});
  EXPECT_FALSE(std::filesystem::exists(home.spool() / "cid-scan.jsonl"));

  auto failed = cc::write_scan(spool, (home.root() / "no/such/dir/rows.jsonl").string(), res.rows, res.report);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write " + (home.root() / "no/such/dir/rows.jsonl").string() + ": "))
      << failed.error();
}

TEST_F(ScanSpool, LoadingFallsBackToTheRowsFile) {
  EXPECT_FALSE(cc::load_scan(spool));  // neither file
  put(home.spool() / "cid-scan.jsonl",
      "\n{\"paste_id\":\"x\"}\n   \n"
      "{\"paste_id\":\"p\",\"refs\":[{\"cid\":\"" + kA + "\",\"paste_id\":\"q\",\"available\":true},"
      "{\"cid\":\"" + kB + "\",\"available\":false}]}\n{\"paste_id\":\"r\",\"refs\":[{\"cid\":\"" + kA +
      "\",\"paste_id\":null,\"available\":false}]}\n");
  // Set after the file is written, since writing changes it. Without a usable summary this time
  // becomes the generated field.
  std::filesystem::last_write_time(home.spool() / "cid-scan.jsonl",
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::sys_seconds(std::chrono::seconds(1740819900))));
  // A summary without "unreadable" does not read; without "unlinked" it would.
  put(home.spool() / "cid-scan-summary.json",
      "{\"generated\":\"g\",\"spool\":\"s\",\"rows_path\":\"" + spool + "/cid-scan.jsonl\",\"report\":{\"pastes\":1,"
      "\"pastes_with_refs\":0,\"refs\":0,\"unique_cids\":0,\"linked\":0,\"available\":0}}");
  auto snap = cc::load_scan(spool);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generated, "2025-03-01T09:05:00Z");
  // The row without refs is dropped and not counted as unreadable. kA is linked and available
  // because row p says so, although row r has it as neither; kB has no paste_id and stays
  // unlinked.
  EXPECT_EQ(cc::scan_report_json(snap->report),
            "{\"pastes\":2,\"pastes_with_refs\":2,\"refs\":3,\"unique_cids\":2,\"linked\":1,\"available\":1,"
            "\"unlinked\":[\"" + kB + "\"],\"unreadable\":0}");
  ASSERT_EQ(snap->rows.size(), 2u);
  EXPECT_EQ(snap->rows[0].refs[0].title, std::nullopt);

  // This summary reads, so its own figures are used. Its rows path leads nowhere, and the
  // cid-scan.jsonl still in the spool is not taken instead, which leaves the rows empty.
  put(home.spool() / "cid-scan-summary.json",
      "{\"generated\":\"g\",\"spool\":\"s\",\"rows_path\":\"" + spool + "/gone.jsonl\",\"report\":{\"pastes\":1,"
      "\"pastes_with_refs\":0,\"refs\":0,\"unique_cids\":0,\"linked\":0,\"available\":0,\"unreadable\":3}}");
  snap = cc::load_scan(spool);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->generated, "g");
  EXPECT_EQ(snap->report.unreadable, 3u);
  EXPECT_TRUE(snap->report.unlinked.empty());
  EXPECT_TRUE(snap->rows.empty());
}

TEST_F(ScanSpool, CachedSnapshotFollowsTheFiles) {
  auto res = cc::scan(spool, cc::load_entries(spool));
  ASSERT_TRUE(cc::write_scan(spool, std::nullopt, res.rows, res.report));
  auto a = cc::load_scan_cached(spool);
  auto b = cc::load_scan_cached(spool);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);  // the same snapshot, not read again
  auto none = cc::scan(spool, {});
  ASSERT_TRUE(cc::write_scan(spool, std::nullopt, none.rows, none.report));
  // The scan has been written again, so the four rows of the first snapshot must not come back.
  auto c = cc::load_scan_cached(spool);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->rows.empty());
}

TEST(UniqueCids, Table) {
  // Each item is trimmed and must then be one whole CID, so the comma-joined pair is refused as a
  // single item. Blank items vanish without being rejected, and rejected ones keep their repeats.
  // The ten items give two CIDs, one repeat, two blanks and five rejects.
  auto u = cc::unique_cids({kA, "  " + kA + "\t", "", "   ", "not a cid", kB, "not a cid", "/ipfs/" + kA,
                            "bafkqaaa", kA + "," + kB});
  EXPECT_EQ(u.cids, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(u.rejected,
            (std::vector<std::string>{"not a cid", "not a cid", "/ipfs/" + kA, "bafkqaaa", kA + "," + kB}));
}

TEST(SpoolFrom, Table) {
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", "/srv/spool ");
  // A blank option counts as not given, so the variable is used, trimmed; a blank variable in turn
  // counts as unset.
  EXPECT_EQ(cc::spool_from(std::string("  ")), "/srv/spool");
  EXPECT_EQ(cc::spool_from(std::string(" /opt/s ")), "/opt/s");
  EXPECT_EQ(quillory::cid_spool(std::nullopt), std::filesystem::path("/srv/spool"));
  env.set("UUCP_SPOOL", " ");
  EXPECT_EQ(cc::spool_from(std::nullopt).error(), "no spool: pass --spool or set UUCP_SPOOL");
  env.unset("UUCP_SPOOL");
  EXPECT_EQ(quillory::cid_spool(std::nullopt).error(), "no spool: pass --spool or set UUCP_SPOOL");
}
