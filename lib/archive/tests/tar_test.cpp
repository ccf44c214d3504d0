// The two header formats of the tar writer.
#include <gtest/gtest.h>

#include "lib/archive/tar.hpp"

namespace {

using qy::archive::TarBuilder;
using qy::archive::TarFormat;

// Counts from the start of the given 512-byte block: block 2 at 257 begins at byte 1281 of the
// archive.
std::string field(const std::string& tar, std::size_t block, std::size_t at, std::size_t n) {
  return tar.substr(block * 512 + at, n);
}

TEST(Tar, GnuHeadersAndLongNames) {
  TarBuilder tar(TarFormat::gnu);
  // 121 bytes, more than the 100 that the header's name field holds, so the full name has to
  // travel in an entry of its own.
  const std::string dir(60, 'd'), name = dir + "/" + std::string(60, 'f');
  ASSERT_TRUE(tar.append('0', name, "abc", 0644, 8));
  std::string out = tar.finish();
  // Long-name entry, its data block, the header, the data block, two zero blocks.
  ASSERT_EQ(out.size(), 6 * 512u);
  EXPECT_EQ(field(out, 0, 0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(field(out, 0, 156, 1), "L");
  EXPECT_EQ(field(out, 1, 0, name.size() + 1), name + '\0');
  EXPECT_EQ(field(out, 2, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(field(out, 2, 345, 1), std::string(1, '\0'));  // no prefix split
  EXPECT_EQ(field(out, 2, 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(out, 2, 124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(field(out, 3, 0, 3), "abc");
  EXPECT_TRUE(tar.finish().size() == 1024);  // the builder starts afresh
}

TEST(Tar, UstarSplitsAtASlash) {
  TarBuilder tar;
  const std::string dir(60, 'd'), name = dir + "/" + std::string(60, 'f');
  ASSERT_TRUE(tar.append('0', name, "", 0600, 0));
  std::string out = tar.finish();
  // Empty data takes no block, which leaves one header and the two closing zero blocks.
  ASSERT_EQ(out.size(), 3 * 512u);
  // Two literals, because a single one would read the backslash and the three zeros as one octal
  // escape and lose the version digits.
  EXPECT_EQ(field(out, 0, 257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(field(out, 0, 345, 61), dir + '\0');
  EXPECT_EQ(field(out, 0, 0, 61), std::string(60, 'f') + '\0');
  // An empty name and a name with a NUL inside are both refused.
  EXPECT_FALSE(tar.append('0', "", "", 0644, 0));
  EXPECT_FALSE(tar.append('0', std::string("a\0b", 3), "", 0644, 0));
}

}  // namespace
