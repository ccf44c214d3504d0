/*
 * Fills small directories and checks how a listing finds file names by stem, by the part after a
 * "_" in the stem, and by prefix. Lookups return positions into entries(), which the tests turn
 * into names before comparing. The second test checks that a new listing sees a file made just
 * before it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/model/dir_listing.hpp"
#include "tests/support/support.hpp"

using quillory::handlers::dir_listing;

namespace {

// Keeps the order of the positions, so the comparisons also pin the order in which a lookup
// returns them.
std::vector<std::string> names(const quillory::handlers::DirListing& l, const std::vector<std::uint32_t>& at) {
  std::vector<std::string> out;
  for (auto i : at) out.push_back(l.entries()[i].name);
  return out;
}

}  // namespace

TEST(DirListing, LookupsByStemSuffixAndPrefix) {
  qy::testing::TempDir dir;
  for (const char* n : {"abc.txt", "abc.gif", "x_abc.png", "y_z_abc.txt", "xabc.txt", "abc", "abc.txt.meta",
                        "_abc.bin", "abc_d.txt", "20250101_abc_tok.txt"})
    std::ofstream(dir.path() / n) << "x";
  auto l = dir_listing(dir.path().string());
  ASSERT_TRUE(l);
  using S = std::vector<std::string>;
  EXPECT_EQ(names(*l, l->with_stem("abc")), (S{"abc", "abc.gif", "abc.txt"}));
  // The stem ends at the last dot, so "abc.txt.meta" belongs to "abc.txt" and not to "abc".
  EXPECT_EQ(names(*l, l->with_stem("abc.txt")), (S{"abc.txt.meta"}));
  EXPECT_EQ(names(*l, l->with_stem("nothing")), S{});
  // "_abc" itself has an empty part before the "_": it ends with "_abc" and is longer than "abc".
  EXPECT_EQ(names(*l, l->with_stem_suffix("abc")), (S{"_abc.bin", "x_abc.png", "y_z_abc.txt"}));
  EXPECT_EQ(names(*l, l->with_stem_suffix("tok")), (S{"20250101_abc_tok.txt"}));
  EXPECT_EQ(names(*l, l->with_prefix("abc.")), (S{"abc.gif", "abc.txt", "abc.txt.meta"}));
}

TEST(DirListing, SeesFilesAddedRightAfterAListing) {
  qy::testing::TempDir dir;
  const std::string d = dir.path().string();
  for (int i = 0; i < 50; ++i) {
    // Listing before the write matters: a listing kept from here would be stale moments later,
    // within one step of a coarse directory timestamp.
    auto before = dir_listing(d);
    ASSERT_TRUE(before);
    const std::string n = "f" + std::to_string(i);
    std::ofstream(dir.path() / n) << "x";
    auto after = dir_listing(d);
    ASSERT_EQ(after->with_stem(n).size(), 1u) << n;
  }
  EXPECT_FALSE(dir_listing(d + "/missing"));
}
