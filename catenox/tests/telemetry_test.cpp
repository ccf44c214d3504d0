#include "catenox/telemetry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/support.hpp"

namespace {

namespace tm = catenox::telemetry;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(TelemetryAppend, WritesOneLineAndCreatesTheDirectory) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "logs" / "sub" / "t.jsonl";
  tm::Event e;
  e.ts = 1767225600123;
  e.at = 1767225600;
  e.day = "2026-01-01";
  e.source = "chain";
  e.kind = "split";
  e.bytes = 5;
  e.chunks = 1;
  e.chunk_size = 400;
  e.ec = "M";
  e.qr_versions = {3, 5};
  e.label = "a\nb";
  e.ms = 7;
  e.detail = "abc";
  ASSERT_TRUE(tm::append(log, e));
  ASSERT_TRUE(tm::append(log, e));
  const std::string line =
      "{\"ts\":1767225600123,\"at\":1767225600,\"day\":\"2026-01-01\",\"source\":\"chain\",\"kind\":\"split\","
      "\"ok\":true,\"bytes\":5,\"chunks\":1,\"chunk_size\":400,\"ec\":\"M\",\"qr_versions\":[3,5],\"label\":\"a\\nb\","
      "\"ms\":7,\"detail\":\"abc\"}\n";
  EXPECT_EQ(read_all(log), line + line);
  EXPECT_FALSE(tm::append("", e));
}

// n lines of the given sizes (line feed included), each a readable event
// whose label pads it, the k-th labelled by its number.
std::vector<std::string> padded_lines(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::string head = "{\"kind\":\"split\",\"label\":\"" + std::to_string(k + 1) + "-";
    std::string tail = "\"}\n";
    out.push_back(head + std::string(sizes[k] - head.size() - tail.size(), 'x') + tail);
  }
  return out;
}

TEST(TelemetryAppend, TrimsAnOversizedLogToItsNewerHalfFirst) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "t.jsonl";
  tm::Event e;
  e.kind = "verify";
  const std::string added = tm::event_line(e) + "\n";
  struct Row {
    std::vector<std::size_t> sizes;
    std::size_t first_kept;  // 0-based
  };
  const Row rows[] = {
      {{74901, 74898, 74898, 74898, 74898, 74898, 74898}, 3},  // 524,289 bytes, 7 lines: the last 4 stay
      {{74900, 74898, 74898, 74898, 74898, 74898, 74898}, 0},  // exactly 524,288: left alone
      {{262145, 262144}, 1},                                   // 2 lines: the last 1
      {{524289}, 0},                                           // 1 line: that line
  };
  for (const Row& r : rows) {
    auto lines = padded_lines(r.sizes);
    std::string all, kept;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      all += lines[k];
      if (k >= r.first_kept) kept += lines[k];
    }
    write_all(log, all);
    ASSERT_TRUE(tm::append(log, e));
    EXPECT_EQ(read_all(log), kept + added) << r.sizes.size();
  }
}

TEST(TelemetryAppend, ABadLineIsSkippedAndAppendsGoOn) {
  qy::testing::TempDir dir;
  auto log = dir.path() / "t.jsonl";
  auto lines = padded_lines({74901, 74898, 74898, 74898, 74898, 74898, 74898});
  lines[5][26] = '\xff';  // inside the label of line 6
  std::string all;
  for (const auto& l : lines) all += l;
  write_all(log, all);
  EXPECT_EQ(tm::load(log).size(), 6u);
  tm::Event e;
  e.kind = "verify";
  ASSERT_TRUE(tm::append(log, e));
  auto events = tm::load(log);
  ASSERT_EQ(events.size(), 4u);  // lines 4, 5 and 7, then the new one
  EXPECT_TRUE(events[0].label.starts_with("4-"));
  EXPECT_TRUE(events[1].label.starts_with("5-"));
  EXPECT_TRUE(events[2].label.starts_with("7-"));
  EXPECT_EQ(events[3].kind, "verify");
  ASSERT_TRUE(tm::append(log, e));
  EXPECT_EQ(tm::load(log).size(), 5u);
}

TEST(TelemetryPath, VariablesInOrderAndBlankOnesUnset) {
  struct Row {
    std::optional<std::string> qr, zz;
    std::string want;
  };
  const Row rows[] = {
      {"/tmp/a.jsonl", "/tmp/b.jsonl", "/tmp/a.jsonl"},
      {std::nullopt, std::nullopt, "logs/zezezedav-telemetry.jsonl"},
      {std::nullopt, "/tmp/b.jsonl", "/tmp/b.jsonl"},
      {"", "/tmp/b.jsonl", "/tmp/b.jsonl"},
      {"  \t", "/tmp/b.jsonl", "/tmp/b.jsonl"},
      {"\n", " ", "logs/zezezedav-telemetry.jsonl"},
      {" a ", std::nullopt, " a "},
  };
  for (const Row& r : rows) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "QR_TELEMETRY") return r.qr;
      if (std::string_view(name) == "ZEZEZEDAV_TELEMETRY") return r.zz;
      return std::nullopt;
    };
    EXPECT_EQ(tm::default_path(env).string(), r.want);
  }
}

}  // namespace
