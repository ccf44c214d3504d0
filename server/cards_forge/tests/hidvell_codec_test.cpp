// The image payload codec: transforms, the channel code, the frame, the key
// order, round trips with their bounds, and the hidden-object PNG reader on
// hand-built PNGs (truncated, filtered, a bomb).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>

#include "server/cards_forge/hidvell_codec.hpp"
#include "server/cards_forge/tests/png_fixture.hpp"

namespace {

namespace h = quillory::plugins::hidvell;
using h::Bytes;
using quillory::testing::hidden_png;

// Tests the codec from its parts up to whole images: checksum, key order, transform, error
// correction and frame first, then encoding into a generated carrier and decoding again. Encode
// and decode must agree on sides, key and quality, since the frame found in the pixels is the only
// proof of a match. A second group feeds hand-built PNG files to the hidden-object reader,
// including broken and oversized ones. Results are mostly optionals, so refusals are tested as
// empty values.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Dereferences the result unchecked, so use it only with sizes the generator accepts.
std::string carrier(std::uint32_t w, std::uint32_t hgt, std::uint64_t key = 7) {
  return str(*h::generate_carrier(w, hgt, key));
}

TEST(HidvellCodec, Crc16AndFrameCapacity) {
  EXPECT_EQ(h::crc16("123456789"), 0x29B1);  // the CCITT-FALSE check value
  EXPECT_EQ(h::crc16(""), 0xFFFF);
  // Each 8x8 block holds 4 bits, and a byte takes two 7-bit codewords. For 512x512 that is 4096 *
  // 4 / 14 = 1170 bytes, the 7-byte frame header included. Sides that are zero or not multiples of
  // 8 give 0.
  struct Case {
    std::uint32_t w, hgt;
    std::uint64_t cap;
  } cases[] = {{512, 512, 1170}, {16, 16, 1}, {8, 8, 0}, {100, 512, 0}, {0, 512, 0}, {64, 128, 36}};
  for (const auto& c : cases) EXPECT_EQ(h::frame_capacity(c.w, c.hgt), c.cap) << c.w << "x" << c.hgt;
}

TEST(HidvellCodec, KeyOrder) {
  // The orders are pinned value by value, since an image encoded under one key cannot be read
  // under another.
  EXPECT_EQ(h::dq_order(8, 1), (std::vector<std::uint32_t>{4, 2, 5, 7, 0, 3, 6, 1}));
  // Key 0 takes the order seed; not the identity.
  EXPECT_EQ(h::dq_order(8, 0), (std::vector<std::uint32_t>{2, 1, 3, 6, 7, 0, 4, 5}));
  EXPECT_EQ(h::dq_order(5, 12345), (std::vector<std::uint32_t>{3, 0, 2, 1, 4}));
  EXPECT_EQ(h::dq_order(1, 99), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(h::dq_order(0, 99).empty());
}

TEST(HidvellCodec, Dct8MatchesTheOrthonormalTransform) {
  auto X = h::dq_dct8({1, 2, 3, 4, 5, 6, 7, 8});
  // The first value is the sum over the root of 8: 36 / 2.828 = 12.728. A straight ramp has no
  // even terms beyond it, hence the zeros.
  const float want[8] = {12.727922f, -6.442323f, 0, -0.673455f, 0, -0.200903f, 0, -0.050702f};
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(X[k], want[k], 2e-5) << k;
  std::array<float, 64> flat;
  flat.fill(10);
  auto C = h::dq_dct2d(flat);
  EXPECT_NEAR(C[0], 80.0f, 1e-4);  // 8 * 10 under the orthonormal scale
  for (int i = 1; i < 64; ++i) EXPECT_NEAR(C[i], 0.0f, 1e-4) << i;
}

TEST(HidvellCodec, HammingCorrectsOneFlipPerCodeword) {
  // Nibble 1011: data bits, then d3^d2^d0, d3^d1^d0, d2^d1^d0.
  const std::array<std::uint8_t, 7> word{1, 0, 1, 1, 0, 1, 0};
  EXPECT_EQ(h::dq_ham_dec_codeword(word), 11);
  for (int i = 0; i < 7; ++i) {
    auto w = word;
    w[i] ^= 1;
    EXPECT_EQ(h::dq_ham_dec_codeword(w), 11) << "bit " << i;
  }
  // Codewords differ in at least three bits, so two flips lie nearer to another word and decode to
  // a wrong nibble without notice. The frame's CRC is what catches this.
  auto two = word;
  two[0] ^= 1;
  two[1] ^= 1;
  EXPECT_NE(h::dq_ham_dec_codeword(two), 11);
  // Two bytes need 4 codewords, 28 bits, so 27 are refused; one byte needs only 14.
  Bytes bits(27, 0);
  EXPECT_FALSE(h::dq_ham_decode(bits, 27, 2));
  EXPECT_EQ(*h::dq_ham_decode(bits, 27, 1), Bytes{0});
}

TEST(HidvellCodec, FrameParsing) {
  EXPECT_EQ(*h::dq_parse_framed({0x53, 0x47, 2, 0xFF, 0xFF, 0, 0}), Bytes{});
  // "123456789" with its CRC, plus bytes beyond the length (ignored).
  Bytes ok{0x53, 0x47, 2, 0x29, 0xB1, 0, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xAA};
  EXPECT_EQ(str(*h::dq_parse_framed(ok)), "123456789");
  auto bad = ok;
  // Index 8 is the second payload byte, after the 7 header bytes.
  bad[8] = 'X';
  EXPECT_FALSE(h::dq_parse_framed(bad));  // CRC
  EXPECT_FALSE(h::dq_parse_framed({0x53, 0x47, 1, 0xFF, 0xFF, 0, 0}));
  EXPECT_FALSE(h::dq_parse_framed({0x53, 0x48, 2, 0xFF, 0xFF, 0, 0}));
  EXPECT_FALSE(h::dq_parse_framed({0x53, 0x47, 2, 0xFF, 0xFF, 0, 1}));  // shorter than 7 + L
  EXPECT_FALSE(h::dq_parse_framed({0x53, 0x47, 2, 0xFF, 0xFF, 0}));
}

TEST(HidvellCodec, DefaultCarrierAndRoundTrip) {
  auto c = *h::generate_carrier(512, 512, h::kDefaultKey);
  ASSERT_EQ(c.size(), 786432u);
  EXPECT_EQ(*std::min_element(c.begin(), c.end()), 104);
  EXPECT_EQ(*std::max_element(c.begin(), c.end()), 152);

  // The longest payload is 1170 - 7 = 1163 bytes; one more is refused below.
  for (std::string payload : {std::string(), std::string("hello, carrier"), std::string(1163, '\xA5')}) {
    auto enc = h::dq_encode_default(payload);
    ASSERT_TRUE(enc) << payload.size();
    EXPECT_EQ(enc->size(), 786432u);
    auto dec = h::dq_decode(str(*enc), 512, 512, h::kDefaultKey, 90);
    ASSERT_TRUE(dec) << payload.size();
    EXPECT_EQ(str(*dec), payload);
  }
  EXPECT_FALSE(h::dq_encode_default(std::string(1164, 'x')));
  // The default road and the general one give the same bytes.
  EXPECT_EQ(*h::dq_encode_default("same"), *h::dq_encode("same", str(c), 512, 512, h::kDefaultKey, 90));
}

TEST(HidvellCodec, DimensionsAndCarrierLength) {
  // Large enough for each pair of sides in the loop, so a refusal comes from the side and not from
  // a short carrier.
  std::string big = carrier(516, 516);
  for (std::uint32_t side : {0u, 4u, 12u, 516u}) {
    EXPECT_FALSE(h::dq_encode("", big, side, 64, 1, 90)) << side;
    EXPECT_FALSE(h::dq_encode("", big, 64, side, 1, 90)) << side;
    EXPECT_FALSE(h::dq_decode(big, side, 64, 1, 90)) << side;
  }
  EXPECT_FALSE(h::dq_encode("", carrier(8, 8), 8, 8, 1, 90));  // one block: no frame fits
  std::string c = carrier(64, 64);
  EXPECT_FALSE(h::dq_encode("x", c.substr(1), 64, 64, 1, 90));
  EXPECT_FALSE(h::dq_decode(c.substr(1), 64, 64, 1, 90));
  // Extra bytes after the pixels are allowed: encoding passes them through unchanged and decoding
  // ignores them.
  auto longer = h::dq_encode("x", c + "tail", 64, 64, 1, 90);
  ASSERT_TRUE(longer);
  EXPECT_EQ(str(*longer).substr(c.size()), "tail");
  EXPECT_EQ(str(*h::dq_decode(str(*longer), 64, 64, 1, 90)), "x");
  // Too long twice over: the two-byte length ends at 65535, and this carrier has room for 65536 *
  // 4 / 14 = 18724 bytes.
  EXPECT_FALSE(h::dq_encode(std::string(65536, 'a'), carrier(2048, 2048), 2048, 2048, 1, 90));
}

TEST(HidvellCodec, PixelBoundIsCheckedBeforeAnything) {
  // 4096 x 4104 is just above 16,777,216 pixels; the largest sides would
  // wrap a 32-bit product. Neither allocates a plane.
  for (auto [w, hgt] : {std::pair{4096u, 4104u}, std::pair{4294967288u, 4294967288u}}) {
    EXPECT_FALSE(h::usable_dimensions(w, hgt));
    EXPECT_FALSE(h::dq_encode("x", "tiny", w, hgt, 1, 90));
    EXPECT_FALSE(h::dq_decode("tiny", w, hgt, 1, 90));
    EXPECT_FALSE(h::generate_carrier(w, hgt, 1));
  }
  EXPECT_TRUE(h::usable_dimensions(4096, 4096));
}

TEST(HidvellCodec, KeyQualityAndShapeMustMatch) {
  std::string c = carrier(64, 128);
  auto enc = h::dq_encode("payload", c, 64, 128, 42, 90);
  ASSERT_TRUE(enc);
  std::string e = str(*enc);
  EXPECT_EQ(str(*h::dq_decode(e, 64, 128, 42, 90)), "payload");
  EXPECT_FALSE(h::dq_decode(e, 64, 128, 43, 90));
  EXPECT_FALSE(h::dq_decode(e, 64, 128, 42, 80));
  // Swapped sides give the same byte length, so only the block layout can make this fail.
  EXPECT_FALSE(h::dq_decode(e, 128, 64, 42, 90));
  EXPECT_NE(e, c);
  // Qualities with one step set embed alike.
  for (std::uint8_t q : {95, 100, 255}) EXPECT_EQ(*h::dq_encode("payload", c, 64, 128, 42, q), *enc) << int(q);
  auto low = *h::dq_encode("payload", c, 64, 128, 42, 0);
  for (std::uint8_t q : {1, 49, 50}) EXPECT_EQ(*h::dq_encode("payload", c, 64, 128, 42, q), low) << int(q);
  EXPECT_NE(low, *enc);
}

TEST(HidvellCodec, UntouchedBlocksStayAsTheyWere) {
  std::string c = carrier(256, 256);
  // An empty payload still writes its 7-byte header: 14 nibbles * 7 = 98 bits, at 4 per block.
  auto enc = str(*h::dq_encode("", c, 256, 256, 5, 90));
  // 98 bits use 25 of 1024 blocks: most pixels are the carrier's.
  std::size_t same = 0;
  for (std::size_t k = 0; k < 256 * 256; ++k) same += enc.compare(3 * k, 3, c, 3 * k, 3) == 0;
  // At most 25 * 64 = 1600 of the 65536 pixels may differ.
  EXPECT_GE(same, 256u * 256 - 25 * 64);
  EXPECT_EQ(str(*h::dq_decode(enc, 256, 256, 5, 90)), "");
}

TEST(HidvellPng, HiddenObjectIsRead) {
  // The braces and the escaped quote inside the string value must not count when looking for the
  // object's end.
  std::string hidden = "junk {\"n\":7,\"repo\":\"a/b\",\"s\":\"}{\\\"\"} tail";
  EXPECT_EQ(*h::decode_payload(hidden_png(hidden, 32, 8)), "{\"n\":7,\"repo\":\"a/b\",\"s\":\"}{\\\"\"}");
  EXPECT_FALSE(h::decode_payload(hidden_png("{\"never\": \"closes\"", 32, 8)));
  EXPECT_FALSE(h::decode_payload(hidden_png("no object here", 32, 8)));
  EXPECT_FALSE(h::decode_payload(hidden_png("{\"a\":\"\xff\"}", 32, 8)));  // not UTF-8
  EXPECT_FALSE(h::decode_payload(hidden_png("{\"n\":1}", 32, 8, 1)));       // first row filtered
}

TEST(HidvellPng, BrokenFilesGiveNothing) {
  std::string png = hidden_png("{\"n\":1}", 32, 8);
  EXPECT_FALSE(h::decode_payload(png.substr(0, 40)));        // cut inside IDAT
  EXPECT_FALSE(h::decode_payload(png.substr(0, 19)));        // under 20 bytes
  EXPECT_FALSE(h::decode_payload("GIF89a" + png.substr(6)));  // no signature
  std::string corrupt = png;
  // 8 signature bytes, 25 for the IHDR chunk and 8 for the IDAT length and type lead to its first
  // data byte.
  corrupt[8 + 25 + 8] ^= 0x55;  // the zlib header of the one IDAT
  EXPECT_FALSE(h::decode_payload(corrupt));
  // Rows shorter than the header's width claims.
  EXPECT_FALSE(h::decode_payload(quillory::testing::png_of(32, 8, std::string(8 * 50, '\0'))));
}

TEST(HidvellPng, BombIsBounded) {
  // The header asks for more than 64 MiB of rows: refused before inflating.
  EXPECT_FALSE(h::decode_payload(quillory::testing::png_of(100000, 100000, std::string(16, '\0'))));
  // 70 MiB of zeros behind a small image: only the rows it needs are made.
  std::string rows = quillory::testing::hidden_rows("{\"n\":2}", 32, 8);
  // The zeros pack into a small file, and the header describes a small image, so the size check on
  // the header does not stop this one.
  rows.resize(70u << 20, '\0');
  std::string bomb = quillory::testing::png_of(32, 8, rows);
  EXPECT_LT(bomb.size(), 200000u);
  EXPECT_EQ(*h::decode_payload(bomb), "{\"n\":2}");
}

TEST(HidvellHelpers, ShortBase64AndParams) {
  EXPECT_EQ(h::short_form("0123456789ab"), "0123456789ab");
  EXPECT_EQ(h::short_form("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"), "9f86d081884c...");
  // The limit is 12 characters, not bytes: these letters take two bytes each and none is split.
  EXPECT_EQ(h::short_form("ääääääääääääx"), "ääääääääääää...");
  EXPECT_EQ(h::b64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(h::b64_encode(std::string("\xfb\xff", 2)), "+/8=");
  struct Case {
    const char* text;
    // A leading plus or zero is accepted. Spaces, a minus sign, trailing letters, empty text and
    // values above 255 give the default of 90.
    int want;
  } cases[] = {{"+75", 75}, {"075", 75}, {"75", 75}, {" 75", 90}, {"-1", 90}, {"300", 90}, {"", 90}, {"+", 90}, {"7a", 90}};
  for (const auto& c : cases) EXPECT_EQ(h::ex_u8({{"quality", c.text}}), c.want) << c.text;
  EXPECT_EQ(h::ex_u8({}), 90);
  // An explicit 0 is kept and not taken as absent; one past the largest 64-bit value falls back to
  // the default.
  EXPECT_EQ(h::ex_u64({{"key", "0"}}), 0u);
  EXPECT_EQ(h::ex_u64({{"key", "18446744073709551616"}}), h::kDefaultKey);
  EXPECT_EQ(h::ex_u32({{"width", "4294967295"}}, "width"), 4294967295u);
  EXPECT_EQ(h::ex_u32({{"width", "4294967296"}}, "width"), 512u);
  EXPECT_EQ(h::ex_u32({}, "height"), 512u);
}

}  // namespace
