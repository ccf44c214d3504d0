#include "catenox/split.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using catenox::SplitReq;

TEST(DoSplit, ChunkSizeAndLevelTable) {
  qy::testing::TempDir dir;
  struct Row {
    std::optional<std::uint64_t> size;
    std::optional<std::string> ecc;
    std::uint64_t want_size;
    std::string want_ecc;
    std::uint64_t capacity;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, 400, "M", 2331},
      {0, "q", 32, "Q", 1663},
      {31, "Q", 32, "Q", 1663},
      {33, "x", 33, "M", 2331},
      {2000, "ll", 2000, "M", 2331},
      {2001, "low", 2000, "M", 2331},
      {99999999999ull, "", 2000, "M", 2331},
      {400, "H", 400, "H", 1273},
      {400, "l", 400, "L", 2953},
  };
  const auto log = dir.path() / "t.jsonl";
  for (const Row& r : rows) {
    SplitReq req{.text = "some text", .chunk_size = r.size, .label = std::nullopt, .ecc = r.ecc, .qr = false};
    auto out = catenox::do_split(req, log);
    EXPECT_EQ(out.chunk_size, r.want_size);
    EXPECT_EQ(out.ecc, r.want_ecc);
    EXPECT_EQ(out.capacity, r.capacity);
    auto events = catenox::telemetry::load(log);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().chunk_size, r.want_size);
    EXPECT_EQ(events.back().ec, r.want_ecc);
  }
}

TEST(DoSplit, SymbolsTitlesCaptionsAndTheEvent) {
  qy::testing::TempDir dir;
  const auto log = dir.path() / "t.jsonl";
  const std::string text(160, 'z');  // five chunks of 32
  {
    auto out = catenox::do_split({.text = text, .chunk_size = 32, .label = "notes", .ecc = {}, .qr = {}}, log);
    ASSERT_EQ(out.chunks.size(), 5u);
    ASSERT_TRUE(out.chunks[1].qr);
    EXPECT_NE(out.chunks[1].qr->svg.find(">notes 2/5</text>"), std::string::npos);
    const std::string caption = out.chunks[1].hash.substr(0, 12) + " \u00b7 " + std::to_string(out.chunks[1].bytes) + " B";
    EXPECT_NE(out.chunks[1].qr->svg.find(">" + caption + "</text>"), std::string::npos);
    EXPECT_TRUE(out.ok);
    auto e = catenox::telemetry::load(log).back();
    EXPECT_EQ(e.kind, "split");
    EXPECT_EQ(e.source, "chain");
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.bytes, 160u);
    EXPECT_EQ(e.chunks, 5u);
    EXPECT_EQ(e.label, "notes");
    EXPECT_EQ(e.detail, out.root.substr(0, 16));
    EXPECT_EQ(e.qr_versions.size(), 5u);
    EXPECT_EQ(e.day.size(), 10u);
    EXPECT_EQ(e.at, e.ts / 1000);
  }
  for (std::optional<std::string> label : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto out = catenox::do_split({.text = text, .chunk_size = 32, .label = label, .ecc = {}, .qr = true}, log);
    EXPECT_NE(out.chunks[1].qr->svg.find(">part 2/5</text>"), std::string::npos);
    EXPECT_EQ(out.label, "");
    EXPECT_EQ(catenox::telemetry::load(log).back().label, "");
  }
  {
    auto out = catenox::do_split({.text = text, .chunk_size = 32, .label = {}, .ecc = {}, .qr = false}, log);
    for (const auto& c : out.chunks) {
      EXPECT_FALSE(c.qr);
      EXPECT_FALSE(c.error);
    }
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(catenox::telemetry::load(log).back().qr_versions.empty());
  }
}

TEST(DoSplit, StampFieldsComeFromOneMoment) {
  // The last millisecond of a second and of a day: two readings of the
  // clock could fall on either side of it.
  struct Row {
    std::int64_t ms;
    std::uint64_t at;
    std::string day;
  };
  const Row rows[] = {
      {1798883435999, 1798883435, "2027-01-02"},
      {1798847999999, 1798847999, "2027-01-01"},
      {1798848000000, 1798848000, "2027-01-02"},
  };
  for (const auto& r : rows) {
    auto s = catenox::stamp_at(std::chrono::system_clock::time_point(std::chrono::milliseconds(r.ms)));
    EXPECT_EQ(s.ts, static_cast<std::uint64_t>(r.ms));
    EXPECT_EQ(s.at, r.at) << r.ms;
    EXPECT_EQ(s.day, r.day) << r.ms;
  }
}

TEST(DoSplit, FailedChunksAreProblemsAndTheRestStillRender) {
  qy::testing::TempDir dir;
  const auto log = dir.path() / "t.jsonl";
  const std::string p1 = "chunk 1: 2690 bytes does not fit a QR symbol at EC H (capacity 1273); use a smaller chunk";
  const std::string p2 = "chunk 2: 2690 bytes does not fit a QR symbol at EC H (capacity 1273); use a smaller chunk";
  {
    auto out = catenox::do_split({.text = std::string(4000, 'a'), .chunk_size = 2000, .label = {}, .ecc = "H", .qr = {}}, log);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.problems, (std::vector<std::string>{p1, p2}));
    EXPECT_EQ(out.chunks[0].error, "2690 bytes does not fit a QR symbol at EC H (capacity 1273); use a smaller chunk");
    auto e = catenox::telemetry::load(log).back();
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.detail, p1 + "; " + p2);
  }
  {
    auto out = catenox::do_split({.text = std::string(2100, 'a'), .chunk_size = 2000, .label = {}, .ecc = "h", .qr = {}}, log);
    EXPECT_EQ(out.problems, (std::vector<std::string>{p1}));
    ASSERT_EQ(out.chunks.size(), 2u);
    EXPECT_FALSE(out.chunks[0].qr);
    ASSERT_TRUE(out.chunks[1].qr);
    EXPECT_FALSE(out.chunks[1].error);
    EXPECT_EQ(catenox::telemetry::load(log).back().qr_versions.size(), 1u);
  }
  {
    auto out = catenox::do_split({.text = std::string(4000, 'a'), .chunk_size = 2000, .label = {}, .ecc = "L", .qr = {}}, log);
    EXPECT_TRUE(out.ok);
  }
  // An unwritable log changes nothing in the result.
  auto a = catenox::do_split({.text = "x", .chunk_size = {}, .label = {}, .ecc = {}, .qr = {}}, "");
  auto b = catenox::do_split({.text = "x", .chunk_size = {}, .label = {}, .ecc = {}, .qr = {}}, dir.path() / "t2.jsonl");
  EXPECT_EQ(a.root, b.root);
  EXPECT_EQ(a.chunks[0].qr->svg, b.chunks[0].qr->svg);
}

}  // namespace
