#include "lib/qr/qr.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::qr::encode_symbol;

TEST(QrSymbol, VersionsAndRefusals) {
  struct Case {
    std::string data;
    std::string ec;
    int version;  // 0: refused
    std::string error = {};
  } cases[] = {
      {"QR1|x", "M", 1},
      // The encoder's own mode split puts this frame in version 11 at level
      // M; plain 8-bit mode fits it in version 10, and the smaller is kept.
      {"QR1|abc123|1/1|0badf00d||9MBV4YuTvkXKAuY0LCVaV5qg41199Nkr3gY24909ERX1d5AKA193037L89X7P5DP81p8tX4RNsmysA98CW1hJX9"
       "VEz8DWP3lBm0yMUTf8zjfSU80CIOM1QSsBPK7P7GQ2fFYT3Ihl7LC084SV1PX16xKEsTkYE/W254NHu65iW8o1KFT5FeWUiv3l97U",
       "M", 10},
      // Digits are where the mode split wins: 600 digits fit version 11 in
      // numeric mode, while 600 bytes would need 19.
      {std::string(600, '7'), "M", 11},
      {std::string(2953, 'x'), "L", 40},
      {std::string(2954, 'x'), "L", 0, "data too long"},
      {std::string(3000, 'x'), "H", 0, "data too long"},
      {std::string(100000, '1'), "L", 0, "data too long"},
      {std::string("a\0b", 3), "Q", 1},
      {"x", "unknown level reads as M", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    auto s = encode_symbol(c.data, c.ec);
    if (c.version == 0) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->version, c.version);
    EXPECT_EQ(s->width, 17 + 4 * c.version);
    EXPECT_EQ(s->modules.size(), static_cast<std::size_t>(s->width * s->width));
  }
  // The level changes the symbol: the same data needs a larger one at H.
  EXPECT_GT(encode_symbol(std::string(200, 'q'), "H")->version, encode_symbol(std::string(200, 'q'), "L")->version);
}

// A PBM picture of the symbol, 4 pixels a module and a 4-module quiet zone.
std::string pbm_of(const qy::qr::Symbol& s) {
  const int scale = 4, quiet = 4, side = (s.width + 2 * quiet) * scale;
  std::string out = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int my = y / scale - quiet, mx = x / scale - quiet;
      bool dark = my >= 0 && my < s.width && mx >= 0 && mx < s.width &&
                  s.modules[static_cast<std::size_t>(my * s.width + mx)];
      out += dark ? "1 " : "0 ";
    }
    out += "\n";
  }
  return out;
}

TEST(QrSymbol, AnOutsideDecoderReadsTheBytesBack) {
  const char* path = std::getenv("PATH");
  auto zbar = qy::proc::find_in_path("zbarimg", path ? path : "");
  if (!zbar) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  qy::testing::TempDir dir;
  const std::string payloads[] = {"HELLO 123", "\u00e9t\u00e9 \u4e2d", std::string("nul\0inside", 10),
                                  std::string(900, '5') + "tail"};
  for (const char* ec : {"L", "M", "Q", "H"}) {
    for (const auto& data : payloads) {
      auto s = encode_symbol(data, ec);
      ASSERT_TRUE(s.has_value()) << s.error();
      auto file = dir.path() / "symbol.pbm";
      std::ofstream(file, std::ios::trunc) << pbm_of(*s);
      qy::proc::RunOptions opts;
      opts.timeout = std::chrono::seconds(20);
      auto out = qy::proc::run(qy::proc::Command(*zbar, {"--quiet", "--raw", "-Sbinary", file.string()}), opts);
      ASSERT_TRUE(out.has_value()) << out.error();
      ASSERT_TRUE(out->success()) << out->err.bytes;
      EXPECT_EQ(out->out.bytes, data) << ec;
    }
  }
}

}  // namespace
