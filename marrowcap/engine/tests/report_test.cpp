/*
 * Exercises how single verdicts are built, logged and summed up, and how a whole report becomes
 * text. Check values come from make or skip, are collected by record, judged by all_passed, and
 * sit in the two GuardBlocks of a ProofReport. From there a report leaves by two routes: to_json
 * with a compact dump, whose keys come out sorted, and evidence_text, which is indented and keeps
 * its own key order. write_evidence puts the second form on disk. Each test builds its own data,
 * so their order does not matter.
 */
#include "marrowcap/engine/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/writer.hpp"
#include "tests/support/support.hpp"

using namespace marrowcap::engine;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

// The limit is 300 characters, not bytes: 301 euro signs are 903 bytes and keep 900, whereas a cut
// at 300 bytes would leave 100 signs.
TEST(MarrowcapCheck, EvidenceIsCutByCharacters) {
  struct Case {
    std::string evidence;
    std::size_t kept_bytes;
  } cases[] = {
      {repeat("a", 300), 300},
      {repeat("a", 301), 300},
      {repeat("\u20ac", 300), 900},  // three bytes each, all kept
      {repeat("\u20ac", 301), 900},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence.size());
    EXPECT_EQ(Check::make("x", "w", true, c.evidence).evidence.size(), c.kept_bytes);
    EXPECT_EQ(Check::skip("x", "w", c.evidence).evidence.size(), c.kept_bytes);
  }
  EXPECT_EQ(Check::make("x", "w", true, "e").verdict, Verdict::pass);
  EXPECT_EQ(Check::make("x", "w", false, "e").verdict, Verdict::fail);
  EXPECT_EQ(Check::skip("x", "w", "e").verdict, Verdict::skipped);
}

TEST(MarrowcapCheck, RecordAppendsAndLogsOneLine) {
  std::vector<Check> checks;
  std::vector<std::string> lines;
  // Each line is copied because the view need not stay valid once the sink returns.
  LogSink sink = [&](std::string_view l) { lines.emplace_back(l); };
  record(checks, "gui_served", "w", true, "123 bytes, launch dialog markup", sink);
  record(checks, "verify_requires_url", "w", false, "HTTP 0", sink);
  // 200 characters lie between the two limits, so this one input shows the check keeping all of
  // them while its log line stops at 140.
  record(checks, "long", "w", false, repeat("\u00e9", 200), sink);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2].evidence, repeat("\u00e9", 200));  // the check keeps up to 300
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\u2714 gui_served \u2014 123 bytes, launch dialog markup\n");
  EXPECT_EQ(lines[1], "\u2718 verify_requires_url \u2014 HTTP 0\n");
  EXPECT_EQ(lines[2], "\u2718 long \u2014 " + repeat("\u00e9", 140) + "\n");
}

TEST(MarrowcapCheck, AllPassedStopsAtTheFirstOtherVerdict) {
  Check p = Check::make("a", "w", true, "");
  // An empty list counts as passed, yet the aborted report carries false next to an empty
  // live_deploy list, so that flag does not follow from the list alone.
  EXPECT_TRUE(all_passed({}));
  EXPECT_TRUE(all_passed({p, p}));
  EXPECT_FALSE(all_passed({p, Check::skip("b", "w", "r"), p}));
  EXPECT_FALSE(all_passed({Check::make("c", "w", false, "")}));
}

// The second and third rows sit on either side of a year's end (365 * 86400 = 31536000),
// 1709164800 is a leap day, and a negative time is held at the epoch.
TEST(MarrowcapReport, GeneratedAtIsRealUtc) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {31535999, "1970-12-31T23:59:59Z"},
      {31536000, "1971-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(generated_at_text(c.seconds), c.text) << c.seconds;
}

TEST(MarrowcapReport, EmptyProofIsTheAbortedReport) {
  ProofReport r = empty_proof("http://127.0.0.1:3349", "1970-01-01T00:00:00Z", "no credentials returned");
  EXPECT_EQ(qy::json::dump(to_json(r)),
            R"({"base":"http://127.0.0.1:3349","credential_names":[],"generated_at":"1970-01-01T00:00:00Z",)"
            R"("generator":"marrowcap","guard":{"all_passed":false,"checks":[{"evidence":"no credentials returned",)"
            R"("id":"abort","verdict":"fail","what":"proof aborted"}]},"live_deploy":{"all_passed":false,"checks":[]},)"
            R"("scope":"launch-dialog security invariants"})");
}

TEST(MarrowcapReport, EvidenceFileKeepsTheDeclaredOrder) {
  ProofReport r;
  r.base = "http://127.0.0.1:3349";
  r.generated_at = "2023-11-14T22:13:20Z";
  r.scope = std::string(kScope);
  r.credential_names = {"alpha", "b\u00e9ta"};
  r.guard = GuardBlock{false, {Check::make("gui_served", "GET / serves", true, "9 bytes"),
                               Check::make("q", "say \"hi\"\\", false, "tab\there")}};
  r.live_deploy = GuardBlock{false, {Check::skip("deploy_succeeds", "deploy", "off")}};
  // The J delimiter is needed because the scope line contains a parenthesis followed by a quote,
  // which would end a plain raw string. Backslashes here are literal, so they are the JSON escapes
  // expected in the file, while the accented letter stays unescaped.
  const std::string want = R"J({
  "base": "http://127.0.0.1:3349",
  "generated_at": "2023-11-14T22:13:20Z",
  "generator": "marrowcap",
  "scope": "launch-dialog security invariants (fail-closed mutation guards, credential non-disclosure, loopback binding)",
  "credential_names": [
    "alpha",
    "béta"
  ],
  "guard": {
    "all_passed": false,
    "checks": [
      {
        "id": "gui_served",
        "what": "GET / serves",
        "verdict": "pass",
        "evidence": "9 bytes"
      },
      {
        "id": "q",
        "what": "say \"hi\"\\",
        "verdict": "fail",
        "evidence": "tab\there"
      }
    ]
  },
  "live_deploy": {
    "all_passed": false,
    "checks": [
      {
        "id": "deploy_succeeds",
        "what": "deploy",
        "verdict": "skipped",
        "evidence": "off"
      }
    ]
  }
}
)J";
  EXPECT_EQ(evidence_text(r), want);
  EXPECT_EQ(qy::json::dump(to_json(r.guard.checks[0])),
            R"({"evidence":"9 bytes","id":"gui_served","verdict":"pass","what":"GET / serves"})");
  ProofReport empty = empty_proof("b", "t", "e");
  EXPECT_NE(evidence_text(empty).find("\"credential_names\": [],\n"), std::string::npos);
}

TEST(MarrowcapReport, WriteEvidenceMakesTheDirectories) {
  qy::testing::TempDir dir;
  auto path = dir.path() / "a" / "b" / "lirrow-zantor.json";
  ProofReport r = empty_proof("b", "t", "e");
  ASSERT_TRUE(write_evidence(path, r).has_value());
  EXPECT_EQ(qy::testing::slurp(path), evidence_text(r));
  // A plain file where a directory is needed makes the write fail, and the failure comes back as a
  // result without a value.
  qy::testing::put(dir.path() / "file", "x");
  EXPECT_FALSE(write_evidence(dir.path() / "file" / "sub" / "e.json", r).has_value());
}
