/*
 * Checks the model that is fitted to logged events: how an event becomes a point, how points
 * become a least-squares line, how that is repeated per engine, and how the result is dumped as
 * JSON. Points are written positionally as chunks, bytes, chunk size, source and closed form. Most
 * cases use chunk counts that equal bytes divided by chunk size, so the expected line can be
 * worked out by hand.
 */
#include "lib/qrlog/fit.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"

namespace {

namespace ql = qy::qrlog;

TEST(QrLogFit, Medians) {
  struct Row {
    std::vector<std::uint64_t> sizes;
    std::uint64_t median;
  };
  // For an even count the upper of the two middle values is taken: 400, 400, 600, 600 gives 600,
  // not an average. The unsorted row shows that input order does not matter, and an empty list
  // gives 0.
  const Row rows[] = {{{}, 0}, {{400, 600}, 600}, {{400, 500, 600}, 500}, {{600, 400, 600, 400}, 600}, {{7}, 7}};
  for (const Row& r : rows) EXPECT_EQ(ql::median(r.sizes), r.median);
}

TEST(QrLogFit, PointsRoundTheIdealCountUp) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t bytes, chunk_size, closed_form;
  };
  // The closed form is bytes over chunk size, rounded up: 8 over 7 gives 2. The rows near kMax
  // would wrap if the rounding were done by adding chunk_size - 1 before dividing.
  const Row rows[] = {
      {0, 7, 0}, {1, 7, 1}, {7, 7, 1}, {8, 7, 2}, {kMax, 2, 9223372036854775808u}, {kMax, kMax, 1}, {kMax - 1, kMax, 1},
  };
  for (const Row& r : rows) {
    ql::Event e;
    e.source = "forge";
    e.bytes = r.bytes;
    e.chunks = 3;
    e.chunk_size = r.chunk_size;
    EXPECT_EQ(ql::point(e), (ql::Point{3, r.bytes, r.chunk_size, "forge", r.closed_form})) << r.bytes;
  }
}

TEST(QrLogFit, LeastSquares) {
  EXPECT_FALSE(ql::fit({}));
  // Two points are too few, even though these two lie on a line.
  EXPECT_FALSE(ql::fit({{1, 300, 300, "chain", 1}, {2, 600, 300, "chain", 2}}));
  // One bytes/size ratio throughout: no spread to fit.
  EXPECT_FALSE(ql::fit({{2, 600, 300, "chain", 2}, {3, 600, 300, "chain", 2}, {2, 300, 150, "chain", 2}}));

  // The ratios bytes/size are 1, 2 and 3 and the chunk counts match them, so the line is y = x.
  // The 1 KiB and 8 KiB figures are then just 1024/300 and 8192/300.
  auto exact = ql::fit({{1, 300, 300, "forge", 1}, {2, 600, 300, "forge", 2}, {3, 900, 300, "forge", 3}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->n, 3u);
  EXPECT_DOUBLE_EQ(exact->slope, 1.0);
  EXPECT_DOUBLE_EQ(exact->intercept, 0.0);
  EXPECT_DOUBLE_EQ(exact->r2, 1.0);
  EXPECT_DOUBLE_EQ(exact->chunk_size, 300.0);
  EXPECT_DOUBLE_EQ(exact->framing_per_symbol, 0.0);
  EXPECT_DOUBLE_EQ(exact->codes_per_kib, 1024.0 / 300);
  EXPECT_DOUBLE_EQ(exact->payload_per_code, 300.0);
  EXPECT_DOUBLE_EQ(exact->at_1k, 1024.0 / 300);
  EXPECT_DOUBLE_EQ(exact->at_8k, 8192.0 / 300);

  // The chunk size is the upper median of the points' sizes.
  auto median = ql::fit({{1, 100, 100, "forge", 1}, {3, 800, 200, "forge", 4}, {2, 600, 300, "forge", 2},
                         {5, 1600, 400, "forge", 4}});
  ASSERT_TRUE(median.has_value());
  // Sorted, the sizes are 100, 200, 300 and 400; the upper middle one is 300.
  EXPECT_DOUBLE_EQ(median->chunk_size, 300.0);
}

TEST(QrLogFit, EnginesInOrderAndOthersLeftOut) {
  ql::Model m;
  // "other" has three points, enough for a line, so its absence from the result is due to its name
  // and not to a lack of data.
  m.points = {{1, 300, 300, "forge", 1}, {3, 600, 300, "other", 2}, {1, 300, 300, "chain", 1},
              {4, 900, 300, "other", 3}, {2, 600, 300, "chain", 2},  {5, 1200, 300, "other", 4}};
  const std::vector<std::pair<std::string_view, std::size_t>> want = {{"chain", 2}, {"forge", 1}};
  EXPECT_EQ(ql::fit_engines(m), want);
  ASSERT_EQ(m.fits.size(), 2u);
  // at() throws for a missing key, so this checks both that the engine has an entry and that the
  // entry holds no fit.
  EXPECT_FALSE(m.fits.at("chain"));
  EXPECT_FALSE(m.fits.at("forge"));

  // The third chain point makes a fit possible, and the second run must replace the empty entry
  // left by the first.
  m.points.push_back({3, 900, 300, "chain", 3});
  EXPECT_EQ(ql::fit_engines(m), (std::vector<std::pair<std::string_view, std::size_t>>{{"chain", 3}, {"forge", 1}}));
  ASSERT_TRUE(m.fits.at("chain"));
  EXPECT_DOUBLE_EQ(m.fits.at("chain")->slope, 1.0);

  ql::Model none;
  EXPECT_TRUE(ql::fit_engines(none).empty());
  EXPECT_TRUE(none.fits.empty());
}

TEST(QrLogFit, ModelJson) {
  // Keys come out sorted, a missing fit is null, and floating members keep their ".0" even at
  // zero.
  EXPECT_EQ(qy::json::dump(ql::to_json(ql::Model{})),
            R"({"closed_form_bias":0.0,"fit":null,"fits":{},"mean_chunk_bytes":0.0,"notes":[],"points":[],"samples":0})");
  ql::Model m;
  m.samples = 1;
  m.points = {{2, 500, 300, "forge", 2}};
  // An engine without a fit must still appear by name, with null as its value.
  m.fits["forge"] = std::nullopt;
  m.mean_chunk_bytes = 250;
  m.closed_form_bias = 1;
  m.notes = {"a note"};
  ql::Fit f;
  f.n = 3;
  f.slope = 1.5;
  f.intercept = -0.5;
  f.r2 = 0.25;
  f.chunk_size = 300;
  f.framing_per_symbol = 150;
  f.codes_per_kib = 5.12;
  f.payload_per_code = 200;
  f.at_1k = 4.62;
  f.at_8k = 40.46;
  m.fit = f;
  EXPECT_EQ(qy::json::dump(ql::to_json(m)),
            R"({"closed_form_bias":1.0,"fit":{"at_1k":4.62,"at_8k":40.46,"chunk_size":300.0,"codes_per_kib":5.12,)"
            R"("framing_per_symbol":150.0,"intercept":-0.5,"n":3,"payload_per_code":200.0,"r2":0.25,"slope":1.5},)"
            R"("fits":{"forge":null},"mean_chunk_bytes":250.0,"notes":["a note"],)"
            R"("points":[{"bytes":500,"chunk_size":300,"chunks":2,"closed_form":2,"source":"forge"}],"samples":1})");
}

}  // namespace
