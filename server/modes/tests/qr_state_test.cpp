/*
 * Checks the state the QR tools keep on disk, the config file and the telemetry log, and the
 * summary made from the log. Files live in a temporary directory, and the environment variables
 * that would redirect them are set or cleared first, so settings of the host do not leak in. The
 * log tests cover limits, rotation and two processes writing at once. The summary tests feed
 * events straight to summarize, without a file, and pick numbers whose averages and fits can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/modes/qr_config.hpp"
#include "server/modes/qr_summary.hpp"
#include "server/modes/qr_telemetry.hpp"
#include "tests/support/support.hpp"

// Events are spelled with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qf = quillory::qr_forge;
namespace qt = quillory::qr_telemetry;

TEST(QrConfig, Sanitising) {
  struct Case {
    qf::Config in, out;
  };
  // Sixty characters, and the expected label is 36 long: the label is cut to 48 first and trimmed
  // afterwards, 48 - 12 = 36. Trimming first would keep 48 letters here and would keep "late" in
  // the last case.
  std::string sixty = std::string(12, ' ') + std::string(48, 'x');
  // Sizes are pulled into 48 to 1200. The level must match as a whole after trimming and
  // upper-casing, so "low" falls back to M and is not read as L.
  std::vector<Case> cases = {
      {{5000, " h ", "x"}, {1200, "H", "x"}},
      {{20, "q", "  tag  "}, {48, "Q", "tag"}},
      {{300, "low", ""}, {300, "M", ""}},
      {{300, "", ""}, {300, "M", ""}},
      {{300, "M", sixty}, {300, "M", std::string(36, 'x')}},
      {{300, "M", std::string(48, ' ') + "late"}, {300, "M", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(qf::Config::sanitized(c.in), c.out) << c.in.label;
}

TEST(QrConfig, LoadSaveAndStateDir) {
  qy::testing::TempDir tmp;
  // Neither level exists yet: loading must give the defaults, and saving must create both.
  auto dir = tmp.path() / "a" / "b";
  EXPECT_EQ(qf::load_config_from(dir), qf::Config{});
  ASSERT_TRUE(qf::save_config_to(dir, {48, "H", "tag"}).has_value());
  // The exact text is compared, with two spaces of indent and no line feed at the end.
  EXPECT_EQ(*qy::fs::read_file(dir / "config.json"), "{\n  \"chunk_size\": 48,\n  \"ec\": \"H\",\n  \"label\": \"tag\"\n}");
  EXPECT_EQ(qf::load_config_from(dir), (qf::Config{48, "H", "tag"}));
  struct Case {
    std::string file;
    qf::Config loaded;
  };
  // A size of -1 loads as the default 300 and is not clamped to 48, while 5000 is clamped to 1200.
  // A member the config does not know is ignored.
  std::vector<Case> cases = {
      {R"({"chunk_size": 5000, "ec": " h ", "label": "x"})", {1200, "H", "x"}},
      {R"({"chunk_size": 300, "ec": "M"})", {}},
      {R"({"chunk_size": -1, "ec": "M", "label": ""})", {}},
      {R"({"chunk_size": 300.5, "ec": "M", "label": ""})", {}},
      {R"({"chunk_size": 60, "ec": "L", "label": "", "extra": 1})", {60, "L", ""}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "config.json") << c.file;
    EXPECT_EQ(qf::load_config_from(dir), c.loaded) << c.file;
  }
  qy::testing::ScopedEnv env;
  // The trailing space must survive, since a directory name may end in one.
  env.set("QR_STATE_DIR", "/some/where ");
  EXPECT_EQ(qf::state_dir(), "/some/where ");
  env.unset("QR_STATE_DIR");
  // With QR_STATE_DIR unset, the directory is derived from the spool.
  env.set("UUCP_SPOOL", "/sp");
  EXPECT_EQ(qf::state_dir(), "/sp/.qr-forge");
}

TEST(QrTelemetry, SanitisingAndNormalising) {
  auto read = [](const std::string& json) { return qt::read_event(json); };
  // Posted events.
  auto e = read(R"({"kind":" Split ","ec":"q","bytes":99999,"ms":3600000,"ts":5,"chunks":5000,"chunk_size":9999})");
  ASSERT_TRUE(e.has_value());
  // Each number in the posted event is over its limit and comes out as the limit. The posted ts of
  // 5 gives way to the time passed in, and at stays 0 because sanitized does not fill it in.
  auto s = qt::sanitized(*e, 1700000000123);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(qt::event_json(*s),
            R"({"ts":1700000000123,"at":0,"source":"forge","kind":"split","bytes":16384,"chunks":4096,"chunk_size":1200,"ec":"Q","qr_versions":[],"label":"","detail":"","ok":true,"ms":600000})");
  EXPECT_FALSE(qt::sanitized(*read(R"({"kind":"delete"})"), 1).has_value());
  // An unknown level becomes M and does not reject the event, unlike an unknown kind.
  EXPECT_EQ(qt::sanitized(*read(R"({"kind":"scan","ec":"x","source":"chain"})"), 1)->ec, "M");
  EXPECT_EQ(qt::sanitized(*read(R"({"kind":"scan","source":"chain"})"), 1)->source, "chain");
  // Unreadable events.
  for (const char* bad : {R"({})", R"({"kind":"scan","kind":"scan"})", R"({"kind":"scan","bytes":-1})",
                          R"({"kind":"scan","qr_versions":[1,256]})", R"({"kind":"scan","ok":"yes"})", "[1]"})
    EXPECT_FALSE(read(bad).has_value()) << bad;
  // Log lines.
  auto n = qt::normalized(*read(R"({"kind":"split","at":12,"day":"x"})"));
  // at counts seconds and ts milliseconds, so 12 becomes 12000. The unknown member "day" does not
  // make the line unreadable.
  EXPECT_EQ(n.ts, 12000);
  EXPECT_EQ(n.source, "forge");
  EXPECT_EQ(n.ec, "M");
  EXPECT_TRUE(n.ok);
  // 12999 ms are cut to 12 s, not rounded to 13.
  EXPECT_EQ(qt::normalized(*read(R"({"kind":"split","ts":12999})")).at, 12u);
  // A seconds stamp too large for milliseconds saturates.
  EXPECT_EQ(qt::normalized(*read(R"({"kind":"verify","at":1111111111111111111})")).ts, 9223372036854775807);
}

TEST(QrTelemetry, AppendCapsAndRotates) {
  qy::testing::TempDir tmp;
  auto dir = tmp.path() / "state";
  qy::testing::ScopedEnv env;
  env.unset("QR_TELEMETRY");
  // Six more than the 64 that one append accepts; the surplus is dropped without an error, and the
  // return value tells how many were written.
  std::vector<qt::Event> seventy(70, qt::Event{.kind = "scan"});
  EXPECT_EQ(qt::append(dir, {}).value(), 0u);
  // An append of nothing must not leave a directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(qt::append(dir, seventy).value(), 64u);
  EXPECT_EQ(qt::read_events(dir).size(), 64u);

  // 1000 lines, 600,000 bytes: rotated to the last 500 before appending.
  std::string big;
  for (int i = 0; i < 1000; ++i) {
    std::string line = R"({"kind":"scan","detail":")" + std::to_string(i) + "\"";
    // The 13 characters taken off are the ten that open the label member and the three that close
    // the line, so each line has 600 bytes however many digits i has.
    line += ",\"label\":\"" + std::string(600 - line.size() - 13, 'p') + "\"}\n";
    big += line;
  }
  // 600,000 is above the threshold of 512 KiB, which is 524,288 bytes.
  ASSERT_EQ(big.size(), 600000u);
  // Opening the stream truncates the file, so the 64 earlier events are gone.
  std::ofstream(qt::log_path(dir)) << big;
  EXPECT_EQ(qt::append(dir, {qt::Event{.kind = "split"}}).value(), 1u);
  auto events = qt::read_events(dir);
  // 500 kept lines and the new one; numbers 0 to 499 were dropped, so the first left is 500.
  ASSERT_EQ(events.size(), 501u);
  EXPECT_EQ(events.front().detail, "500");
  EXPECT_EQ(events.back().kind, "split");

  env.set("QR_TELEMETRY", (tmp.path() / "elsewhere.jsonl").string());
  EXPECT_EQ(qt::log_path(dir), tmp.path() / "elsewhere.jsonl");
  // A value of blanks counts as unset and leads back to the state directory.
  env.set("QR_TELEMETRY", "  ");
  EXPECT_EQ(qt::log_path(dir), dir / "events.jsonl");

  // A log named elsewhere gets its own directory made, not the state's.
  const auto unused = tmp.path() / "unused";
  env.set("QR_TELEMETRY", (tmp.path() / "other" / "sub" / "x.jsonl").string());
  EXPECT_EQ(qt::append(unused, {qt::Event{.kind = "scan"}}).value(), 1u);
  EXPECT_EQ(qt::read_events(unused).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(unused));
}

// A second process appends under the documented lock while this one
// appends past the rotation threshold: every line appended after the last
// rotation is there, and no line is torn.
TEST(QrTelemetry, AppendersInTwoProcessesLoseNoLineToRotation) {
  qy::testing::TempDir tmp;
  auto dir = tmp.path();
  qy::testing::ScopedEnv env;
  env.unset("QR_TELEMETRY");
  // Two writers with 400 lines of more than 700 bytes each write over 560,000 bytes, enough to
  // pass the rotation threshold.
  constexpr int kEach = 400;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < kEach; ++i) {
      qt::Event e{.source = "chain", .kind = "save", .label = std::string(700, 'c'), .detail = std::to_string(i)};
      // The child leaves through _exit, which skips destructors and the test framework's own
      // ending; both belong to the parent. A failed append shows as status 1.
      if (!qt::append(dir, {e})) ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < kEach; ++i) {
    // The source stays empty here and is filled in as "forge" when the log is read, which is how
    // the loop below tells the two writers apart.
    qt::Event e{.kind = "save", .label = std::string(700, 'f'), .detail = std::to_string(i)};
    ASSERT_TRUE(qt::append(dir, {e}).has_value());
  }
  // The log must not be read before the child has ended, or its last lines could be absent.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto text = *qy::fs::read_file(qt::log_path(dir));
  auto events = qt::read_events(dir);
  std::size_t lines = std::count(text.begin(), text.end(), '\n');
  // Unreadable lines are left out of events, so equal counts mean that each line could be parsed.
  EXPECT_EQ(events.size(), lines);  // nothing torn or interleaved
  // Each writer's numbers are consecutive up to its last line: a rotation
  // drops the oldest, never one in between.
  for (const char* src : {"chain", "forge"}) {
    std::vector<int> seen;
    for (const auto& e : events)
      if (e.source == src) seen.push_back(std::stoi(e.detail));
    ASSERT_FALSE(seen.empty());
    // The newest line of each writer must survive. Its first one may have any number, as rotation
    // removes from the front.
    EXPECT_EQ(seen.back(), kEach - 1);
    for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], seen[k - 1] + 1) << src;
  }
}

TEST(QrSummary, EmptyAndNotes) {
  // With no events the averages stay 0.0 without a division by zero, and the empty maps and lists
  // print as {} and [], not null.
  auto empty = qt::to_json(qt::summarize({}));
  EXPECT_EQ(qy::json::dump(empty),
            R"({"by_kind":{},"bytes":0,"chunks":0,"common":"","failed":0,"hourly":[],"mean_bytes":0.0,"mean_chunks":0.0,"model":{"closed_form_bias":0.0,"fit":null,"fits":{},"mean_chunk_bytes":0.0,"notes":[],"points":[],"samples":0},"recent":[],"split_events":0,"total":0,"verified":0})");

  auto split = [](std::uint64_t bytes, std::uint64_t chunks, std::uint64_t size, std::string source) {
    return qt::normalized(qt::Event{.source = std::move(source), .kind = "split", .bytes = bytes, .chunks = chunks, .chunk_size = size});
  };
  auto two = qt::summarize({split(600, 2, 300, "forge"), split(900, 3, 300, "forge")});
  EXPECT_EQ(two.model.notes, std::vector<std::string>{"forge: 2 split(s) recorded \u2014 the fit needs 3, arithmetic only"});
  // The engine has its entry even without a fit; the value inside is what is absent.
  ASSERT_TRUE(two.model.fits.contains("forge"));
  EXPECT_FALSE(two.model.fits["forge"].has_value());
  EXPECT_FALSE(two.model.fit.has_value());

  // All three points have bytes / chunk_size = 2, so there is no spread to draw a line through.
  // Three splits are enough to avoid the note, so the fit is absent without one.
  auto flat = qt::summarize({split(600, 2, 300, "forge"), split(600, 3, 300, "forge"), split(300, 2, 150, "forge")});
  EXPECT_FALSE(flat.model.fits["forge"].has_value());
  EXPECT_TRUE(flat.model.notes.empty());

  auto both = qt::summarize({split(600, 2, 300, "chain"), split(600, 2, 300, "forge")});
  // One note for each engine with too few splits, in name order, then the one about mixed units.
  ASSERT_EQ(both.model.notes.size(), 3u);
  EXPECT_TRUE(both.model.notes[0].starts_with("chain: 1 split(s)"));
  EXPECT_TRUE(both.model.notes[1].starts_with("forge: 1 split(s)"));
  EXPECT_TRUE(both.model.notes[2].starts_with("two engines are recorded"));
}

TEST(QrSummary, FitsAndCounts) {
  auto split = [](std::uint64_t bytes, std::uint64_t chunks, std::uint64_t size) {
    return qt::normalized(qt::Event{.kind = "split", .bytes = bytes, .chunks = chunks, .chunk_size = size});
  };
  // Codes exactly ⌈bytes / 300⌉ at x = 1, 2, 3: slope 1, no framing.
  auto s = qt::summarize({split(300, 1, 300), split(600, 2, 300), split(900, 3, 300), split(500, 0, 300)});
  // The fourth split has no chunks and gives no point, so it does not disturb the exact line
  // through the other three.
  ASSERT_TRUE(s.model.fit.has_value());
  EXPECT_DOUBLE_EQ(s.model.fit->slope, 1.0);
  EXPECT_DOUBLE_EQ(s.model.fit->intercept, 0.0);
  EXPECT_DOUBLE_EQ(s.model.fit->r2, 1.0);
  EXPECT_DOUBLE_EQ(s.model.fit->framing_per_symbol, 0.0);
  // With slope 1 and intercept 0 the estimate is the plain quotient, about 27.3, not rounded up to
  // whole codes.
  EXPECT_DOUBLE_EQ(s.model.fit->at_8k, 8192.0 / 300);
  EXPECT_EQ(s.split_events, 3u);
  // The chunkless split still counts in mean_bytes' numerator.
  EXPECT_DOUBLE_EQ(s.mean_bytes, 2300.0 / 3);
  // (1 + 2 + 3) / 3, again without the fourth split.
  EXPECT_DOUBLE_EQ(s.mean_chunks, 2.0);
  EXPECT_EQ(s.bytes, 2300u);

  std::vector<qt::Event> events;
  for (auto [size, ec] : std::vector<std::pair<int, const char*>>{{300, "M"}, {600, "L"}, {300, "M"}, {600, "L"}})
    events.push_back(qt::normalized(qt::Event{.kind = "config", .chunk_size = std::uint64_t(size), .ec = ec}));
  auto common = qt::summarize(events);
  // Both settings occur twice, and the tie goes to the larger chunk size because it sorts last.
  EXPECT_EQ(common.common, "600 chars \u00B7 L");
  // None of the events carries a time, so the four share the first hour of 1970.
  EXPECT_EQ(common.hourly.size(), 1u);
  EXPECT_EQ(common.hourly[0].hour, "1970-01-01T00");
  EXPECT_EQ(common.by_kind["config"], 4u);
}

TEST(QrSummary, HourKeys) {
  struct Case {
    std::int64_t ts;
    std::string hour;
  };
  // The third time is 07:04:05, so minutes and seconds are cut off. The fourth needs its year
  // padded to four digits, and the last lies far beyond year 9999 and falls back to the epoch.
  for (const auto& c : std::vector<Case>{{0, "1970-01-01T00"},
                                         {-1, "1969-12-31T23"},
                                         {1738307045000, "2025-01-31T07"},
                                         {-62009107200000, "0005-01-04T00"},
                                         {INT64_MAX, "1970-01-01T00"}})
    EXPECT_EQ(qt::hour_key(c.ts), c.hour) << c.ts;
}

TEST(QrSummary, RecentIsTheLastTwelveNewestFirst) {
  std::vector<qt::Event> events;
  // The times are left at zero, so the order tested is that of the list: 19 down to 8 are the last
  // twelve of 0 to 19.
  for (int i = 0; i < 20; ++i) events.push_back(qt::Event{.kind = "scan", .detail = std::to_string(i)});
  auto s = qt::summarize(events);
  ASSERT_EQ(s.recent.size(), 12u);
  EXPECT_EQ(s.recent.front().detail, "19");
  EXPECT_EQ(s.recent.back().detail, "8");
}
