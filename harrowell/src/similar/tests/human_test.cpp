/*
 * Checks human against exact strings at zero, around unit borders and at the largest 64-bit count.
 */
#include "harrowell/src/similar/human.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HarrowellSimilarHuman, Table) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  // 1048575 is just under 1024 KB: the unit is settled before rounding, so it does not become 1.0
  // MB.
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1073741824ull, "1.0 GB"},
      {1099511627776ull, "1.0 TB"},
      {1ull << 60, "1048576 TB"},
      {~0ull, "16777216 TB"},
  };
  for (const auto& r : rows) EXPECT_EQ(harrowell::similar::human(r.bytes), r.text) << r.bytes;
}

}  // namespace
