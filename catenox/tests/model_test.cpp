/*
 * Checks the summary and the fitted model against events made by hand, comparing dumped JSON and
 * exact notes. The split helper builds the events, aggregate condenses them, and model::build
 * takes both the list and its summary, so each test must hand it a matching pair. Doubles are
 * dumped with all their digits, so even a reordered sum inside the model can fail a comparison.
 */
#include "catenox/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"

namespace {

namespace tm = catenox::telemetry;

// Leaves the day and the versions unset; tests that need them fill them in through events.back().
tm::Event split(std::string source, std::uint64_t bytes, std::uint64_t chunks, std::uint64_t size, bool ok = true) {
  tm::Event e;
  e.source = std::move(source);
  e.kind = "split";
  e.bytes = bytes;
  e.chunks = chunks;
  e.chunk_size = size;
  e.ok = ok;
  return e;
}

std::string dump(const nlohmann::json& j) { return qy::json::dump(j); }

TEST(Aggregates, CountsSourcesDaysAndVersions) {
  // An empty log must give zeros and empty lists, with no null among them.
  EXPECT_EQ(dump(tm::to_json(tm::aggregate({}))),
            "{\"by_day\":[],\"by_source\":[],\"bytes\":0,\"chunks\":0,\"events\":0,\"failures\":0,"
            "\"median_chunk_size\":0,\"median_chunk_size_by_source\":[],\"qr_versions\":[],\"splits\":0,"
            "\"verified_chunks\":0,\"verifies\":0}");
  std::vector<tm::Event> events;
  events.push_back(split("chain", 1000, 3, 400));
  events.back().day = "2026-12-26";
  events.back().qr_versions = {3, 3, 5};
  // Has no day, so it lands in the row with the empty name, which sorts before the dates. Its 5
  // chunks go to verified_chunks only.
  tm::Event verify;
  verify.source = "chain";
  verify.kind = "verify";
  verify.chunks = 5;
  verify.ok = false;
  events.push_back(verify);
  // Failed and without a chunk size: its 100 bytes and 2 chunks count, but it stays out of the
  // medians. Together with the verify it makes 2 failures.
  events.push_back(split("forge", 100, 2, 0, false));
  events.back().day = "2026-12-25";
  events.push_back(split("forge", 9, 9, 9));
  // The capital letter keeps this event out of the split totals, so bytes come to 1000 + 100 + 50
  // = 1150, yet it still counts for forge, for its day and for version 7.
  events.back().kind = "Split";
  events.back().day = "2026-12-26";
  events.back().qr_versions = {7};
  events.push_back(split("forge", 50, 1, 600));
  events.back().day = "2026-12-25";
  EXPECT_EQ(dump(tm::to_json(tm::aggregate(events))),
            "{\"by_day\":["
            "{\"bytes\":0,\"chunks\":0,\"day\":\"\",\"events\":1,\"splits\":0},"
            "{\"bytes\":150,\"chunks\":3,\"day\":\"2026-12-25\",\"events\":2,\"splits\":2},"
            "{\"bytes\":1000,\"chunks\":3,\"day\":\"2026-12-26\",\"events\":2,\"splits\":1}],"
            "\"by_source\":[[\"chain\",2],[\"forge\",3]],\"bytes\":1150,\"chunks\":6,\"events\":5,\"failures\":2,"
            "\"median_chunk_size\":600,\"median_chunk_size_by_source\":[[\"chain\",400],[\"forge\",600]],"
            "\"qr_versions\":[[3,2],[5,1],[7,1]],\"splits\":3,\"verified_chunks\":5,\"verifies\":1}");
}

tm::Aggregates agg(const std::vector<tm::Event>& e) { return tm::aggregate(e); }

TEST(Model, NoEvents) {
  // Below three usable splits there is no fit, and the note says so; the arithmetic fields fall
  // back to 0.
  auto m = catenox::model::build({}, agg({}));
  EXPECT_EQ(dump(catenox::model::to_json(m)),
            "{\"closed_form_bias\":0.0,\"fit\":null,\"fits\":{},\"mean_chunk_bytes\":0.0,\"notes\":[\"0 split(s) "
            "recorded: too few for a fit (3 needed), arithmetic only\"],\"points\":[],\"samples\":0}");
}

TEST(Model, ThreeChainSplitsWrittenOut) {
  // The fit runs over bytes divided by chunk size, here 2.5, 5 and 10, against 3, 6 and 11 chunks,
  // which gives slope 1.057 and intercept 0.5. One code then carries 400 / 1.057 = 378.4 bytes.
  // The closed form rounds the ratio up to 3, 5 and 10, and its sum against the real one, 18 / 20,
  // is the bias of 0.9. The mean is 7000 / 20 = 350 bytes.
  std::vector<tm::Event> events = {split("chain", 1000, 3, 400), split("chain", 2000, 6, 400),
                                   split("chain", 4000, 11, 400)};
  auto m = catenox::model::build(events, agg(events));
  ASSERT_TRUE(m.fit);
  EXPECT_EQ(dump(catenox::model::to_json(m)),
            "{\"closed_form_bias\":0.9,\"fit\":{\"at_1k\":3.2062857142857153,\"at_8k\":22.150285714285715,"
            "\"chunk_size\":400.0,\"codes_per_kib\":2.7062857142857144,\"framing_per_symbol\":22.857142857142865,"
            "\"intercept\":0.5000000000000009,\"n\":3,\"payload_per_code\":378.3783783783784,"
            "\"r2\":0.9978134110787173,\"slope\":1.0571428571428572},"
            "\"fits\":{\"chain\":{\"at_1k\":3.2062857142857153,\"at_8k\":22.150285714285715,\"chunk_size\":400.0,"
            "\"codes_per_kib\":2.7062857142857144,\"framing_per_symbol\":22.857142857142865,"
            "\"intercept\":0.5000000000000009,\"n\":3,\"payload_per_code\":378.3783783783784,"
            "\"r2\":0.9978134110787173,\"slope\":1.0571428571428572}},"
            "\"mean_chunk_bytes\":350.0,\"notes\":[\"the source is delivered 350.0 bytes per symbol on average, "
            "header included\"],\"points\":["
            "{\"bytes\":1000,\"chunk_size\":400,\"chunks\":3,\"closed_form\":3,\"source\":\"chain\"},"
            "{\"bytes\":2000,\"chunk_size\":400,\"chunks\":6,\"closed_form\":5,\"source\":\"chain\"},"
            "{\"bytes\":4000,\"chunk_size\":400,\"chunks\":11,\"closed_form\":10,\"source\":\"chain\"}],"
            "\"samples\":3}");
}

TEST(Model, Notes) {
  const std::string same_ratio = "every split used the same bytes/part ratio: no variance to fit, arithmetic only";
  const std::string engines =
      "two engines are recorded: chain parts are sized in payload bytes, forge frames in frame characters, so the "
      "pooled fit above averages different units \u2014 read fits by source";
  {
    // All three ratios are 2, so the points share one x value and no line can be fitted, although
    // there are enough samples.
    std::vector<tm::Event> e = {split("chain", 800, 2, 400), split("chain", 1600, 2, 800),
                                split("chain", 2400, 2, 1200)};
    auto m = catenox::model::build(e, agg(e));
    EXPECT_FALSE(m.fit);
    EXPECT_EQ(m.notes, (std::vector<std::string>{same_ratio, "the source is delivered 800.0 bytes per symbol on "
                                                             "average, header included"}));
  }
  {
    // The forge split joins the pooled fit, which makes n 4, but alone it is below the three
    // needed: its key is present with no fit behind it. The mean is 7300 / 21 = 347.6.
    std::vector<tm::Event> e = {split("chain", 1000, 3, 400), split("chain", 2000, 6, 400),
                                split("chain", 4000, 11, 400), split("forge", 300, 1, 400)};
    auto m = catenox::model::build(e, agg(e));
    ASSERT_TRUE(m.fit);
    EXPECT_EQ(m.fit->n, 4u);
    ASSERT_EQ(m.fits.size(), 2u);
    EXPECT_TRUE(m.fits.at("chain"));
    EXPECT_FALSE(m.fits.at("forge"));
    EXPECT_EQ(m.notes, (std::vector<std::string>{"the source is delivered 347.6 bytes per symbol on average, header "
                                                 "included",
                                                 "forge: 1 split(s) recorded \u2014 the forge fit needs 3", engines}));
  }
  {
    // Equal chunk counts: Syy is 0.
    std::vector<tm::Event> e = {split("other", 1000, 5, 400), split("other", 2000, 5, 400),
                                split("other", 3000, 5, 400), split("chain", 10, 1, 0), split("chain", 10, 1, 4, false)};
    auto m = catenox::model::build(e, agg(e));
    ASSERT_TRUE(m.fit);
    // Only the three "other" splits are samples; the one with size 0 and the failed one are
    // dropped.
    EXPECT_EQ(m.samples, 3u);
    // With no spread in the chunk counts the usual quotient would be 0 / 0, so a flat line through
    // all points is given as a perfect fit.
    EXPECT_EQ(m.fit->r2, 1.0);
    EXPECT_EQ(m.fit->slope, 0.0);
    // Dividing the chunk size by a slope of 0 has no finite result; 0 is reported in its place.
    EXPECT_EQ(m.fit->payload_per_code, 0.0);
    EXPECT_EQ(m.fit->at_1k, 5.0);
    EXPECT_EQ(m.fit->at_8k, 5.0);
    // Neither chain split qualifies as a sample, and a source named "other" gets no fit of its
    // own, only a share in the pooled one.
    EXPECT_TRUE(m.fits.empty());
    // The failed and the size-0 split count in the mean: 6020 / 17.
    EXPECT_EQ(m.notes, (std::vector<std::string>{"the source is delivered 354.1 bytes per symbol on average, header "
                                                 "included"}));
  }
}

}  // namespace
