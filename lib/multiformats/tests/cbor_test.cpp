// DAG-CBOR writer and decoder: the encoding examples of RFC 8949 appendix A
// (written out), round trips, and the refusals with their offsets.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/multiformats/cbor.hpp"

using nlohmann::json;
namespace cbor = qy::mf::cbor;

namespace {

// Takes two digits at a time; an odd last digit is dropped, and std::stoi throws when a pair does
// not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// as_bytes only views the string, so b is a named local that lives until decode has returned.
qy::mf::Result<json> decode_hex(std::string_view h) {
  std::string b = unhex(h);
  return cbor::decode(qy::mf::as_bytes(b));
}

// The CIDv1 (raw, sha2-256) of "hello world" and its binary form.
constexpr std::string_view kCidText = "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";
// Reads as version 01, codec 55 (raw), hash code 12 (sha2-256), length 20 (32 bytes), then the
// digest: 36 bytes in total.
constexpr std::string_view kCidHex = "01551220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

}  // namespace

// The integers sit on both sides of the width steps: 23 still fits in the head byte, 24 needs one
// more. A negative n is stored as -1 - n, so -100 becomes 99, hex 63, behind the head 38.
TEST(Cbor, EncodesTheAppendixExamples) {
  struct Case {
    json value;
    std::string hex;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {100, "1864"},
      {1000, "1903e8"},
      {1000000, "1a000f4240"},
      {1000000000000ULL, "1b000000e8d4a51000"},
      {18446744073709551615ULL, "1bffffffffffffffff"},
      {-1, "20"},
      {-10, "29"},
      {-100, "3863"},
      {-1000, "3903e7"},
      {INT64_MIN, "3b7fffffffffffffff"},
      {1.1, "fb3ff199999999999a"},
      {-4.1, "fbc010666666666666"},
      {false, "f4"},
      {true, "f5"},
      {nullptr, "f6"},
      {"", "60"},
      {"a", "6161"},
      {"IETF", "6449455446"},
      {"\u00fc", "62c3bc"},
      {"\u6c34", "63e6b0b4"},
      {json::array(), "80"},
      {{1, 2, 3}, "83010203"},
      {json::object(), "a0"},
      {{{"a", 1}, {"b", {2, 3}}}, "a26161016162820203"},
      {json::binary({1, 2, 3, 4}), "4401020304"},
  };
  for (const auto& c : cases) {
    auto e = cbor::encode(c.value);
    ASSERT_TRUE(e) << c.value.dump() << ": " << e.error();
    EXPECT_EQ(hex(*e), c.hex) << c.value.dump();
  }
}

// The default order follows the iteration order of the object: by name for json, by insertion for
// ordered_json. The canonical order puts shorter keys first, so "b" comes before "aa".
TEST(Cbor, KeyOrders) {
  json byName = {{"b", 2}, {"aa", 1}};  // sorted by name: "aa" first
  EXPECT_EQ(hex(cbor::encode(byName).value()), "a26261610161620" "2");
  EXPECT_EQ(hex(cbor::encode(byName, cbor::KeyOrder::canonical).value()), "a26162026261610" "1");
  nlohmann::ordered_json inserted;
  inserted["zz"] = 1;
  inserted["a"] = 2;
  EXPECT_EQ(hex(cbor::encode(inserted).value()), "a2627a7a016161" "02");
  EXPECT_EQ(hex(cbor::encode(inserted, cbor::KeyOrder::canonical).value()), "a26161026" "27a7a01");
}

TEST(Cbor, WriterPrimitives) {
  std::string out;
  // The head only announces two pairs; the calls that follow must supply exactly two keys and two
  // values, in turn.
  cbor::write_head(out, cbor::Major::map, 2);
  cbor::write_text(out, "v");
  cbor::write_int(out, -2);
  cbor::write_text(out, "l");
  // The temporary string lives to the end of this statement, which is enough because a Cid owns
  // its digest bytes.
  auto cid = qy::mf::cid_from_bytes(qy::mf::as_bytes(unhex(kCidHex)));
  ASSERT_TRUE(cid) << cid.error();
  cbor::write_link(out, *cid);
  // The link is tag 42 (d82a) around a byte string of 0x25 = 37 bytes: one zero byte, then the 36
  // bytes of the CID. It decodes to an object whose single key "/" holds the CID text.
  EXPECT_EQ(hex(out), "a261762161" "6c" "d82a5825" "00" + std::string(kCidHex));
  auto back = cbor::decode(qy::mf::as_bytes(out));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (json{{"v", -2}, {"l", {{"/", kCidText}}}}));
}

TEST(Cbor, DecodesOtherWidthsAndRoundTrips) {
  struct Case {
    std::string hex;
    json want;
  } cases[] = {
      {"f90000", 0.0},
      {"f93c00", 1.0},
      {"f97bff", 65504.0},
      {"f9c400", -4.0},
      {"fa47c35000", 100000.0},
      {"1800", 0},  // a longer head than needed is still read
      {"5800", json::binary({})},
      {"a0", json::object()},
  };
  for (const auto& c : cases) {
    auto v = decode_hex(c.hex);
    ASSERT_TRUE(v) << c.hex << ": " << v.error();
    // nlohmann compares numbers by value, so this check does not tell the integer 0 from 0.0.
    EXPECT_EQ(*v, c.want) << c.hex;
  }

  // The string of 70000 characters passes 65535 and so needs a four-byte length; the two large
  // integers are the ends of the 64-bit range.
  const json values[] = {
      json::parse(R"({"a":[1,-2,3.5,"x",null,true,{"b":{}}],"c":"\u00e9\u6c34","":[[],[[]]]})"),
      json{{"bin", json::binary({0, 255, 7})}, {"big", 18446744073709551615ULL}, {"neg", INT64_MIN}},
      json(std::string(70000, 'q')),
  };
  for (const auto& v : values) {
    auto e = cbor::encode(v);
    ASSERT_TRUE(e) << e.error();
    auto back = cbor::decode(qy::mf::as_bytes(*e));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, v);
  }
}

// Texts are compared exactly, offsets included. In a20000 the count 2 means two pairs, which need
// at least four bytes, so the two that follow cannot be enough. The error for an empty link is
// taken from cid_from_bytes itself, so it follows that wording.
TEST(Cbor, DecoderRefusals) {
  struct Case {
    std::string hex, error;
  } cases[] = {
      {"", "unexpected end of input at byte 0"},
      {"1901", "unexpected end of input at byte 1"},
      {"5affffffff", "length 4294967295 exceeds the 0 bytes left at byte 0"},
      {"64616263", "length 4 exceeds the 3 bytes left at byte 0"},
      {"9bffffffffffffffff00", "length 18446744073709551615 exceeds the 1 bytes left at byte 0"},
      {"a20000", "length 2 exceeds the 2 bytes left at byte 0"},
      {"9f00ff", "indefinite length is not DAG-CBOR at byte 0"},
      {"1c", "reserved additional information 28 at byte 0"},
      {"c100", "tag 1 is not DAG-CBOR at byte 0"},
      {"f7", "undefined is not DAG-CBOR at byte 0"},
      {"f97e00", "NaN and infinities are not DAG-CBOR at byte 0"},
      {"fb7ff0000000000000", "NaN and infinities are not DAG-CBOR at byte 0"},
      {"f0", "simple value 16 is not DAG-CBOR at byte 0"},
      {"a10102", "map key is not a text string at byte 1"},
      {"a2616101616102", "duplicate map key \"a\" at byte 4"},
      {"61ff", "text string is not valid UTF-8 at byte 0"},
      {"0000", "trailing bytes after the data item at byte 1"},
      {"3b8000000000000000", "negative integer below -2^63 at byte 0"},
      {"d82a420101", "link does not start with the byte 0 at byte 2"},
      {"d82a4100", "link is not a CID: " + qy::mf::cid_from_bytes({}).error() + " at byte 2"},
      {"d82a6100", "link is not a byte string at byte 2"},
  };
  for (const auto& c : cases) {
    auto v = decode_hex(c.hex);
    // The message is built only if the assertion fails, which is when v holds a value, so the
    // arrow is valid here.
    ASSERT_FALSE(v) << c.hex << " decoded as " << v->dump();
    EXPECT_EQ(v.error(), c.error) << c.hex;
  }
}

TEST(Cbor, NestingLimit) {
  // The byte 0x81 opens an array of one element, so n of them followed by a zero byte nest the
  // integer 0 exactly n levels deep. One byte per level puts the start of level 257 at byte 256.
  auto nested = [](std::size_t n, char head) { return std::string(n, head) + std::string(1, '\0'); };
  // 256 levels of arrays hold; the 257th is refused where it starts.
  auto ok = cbor::decode(qy::mf::as_bytes(nested(256, '\x81')));
  ASSERT_TRUE(ok) << ok.error();
  auto deep = cbor::decode(qy::mf::as_bytes(nested(257, '\x81')));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 256 levels at byte 256");
  // A million levels must stop at the same byte as 257 do, which shows that the depth reached does
  // not grow with the input.
  auto very_deep = cbor::decode(qy::mf::as_bytes(nested(1'000'000, '\x81')));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error(), "nesting deeper than 256 levels at byte 256");

  // The encoder has the same limit but reports no offset. Each pass wraps the value once more: 256
  // arrays are accepted and one more is refused.
  json v = 0;
  for (int i = 0; i < 256; ++i) v = json::array({v});
  EXPECT_TRUE(cbor::encode(v));
  v = json::array({v});
  EXPECT_EQ(cbor::encode(v).error(), "nesting deeper than 256 levels");
}

// The byte ff never occurs in UTF-8, and c3 alone lacks its continuation byte. Values and keys
// have separate messages, so both are tried.
TEST(Cbor, EncoderRefusals) {
  EXPECT_EQ(cbor::encode(json(std::nan(""))).error(), "NaN and infinities have no DAG-CBOR form");
  EXPECT_EQ(cbor::encode(json(std::string("\xff", 1))).error(), "text is not valid UTF-8");
  EXPECT_EQ(cbor::encode(json{{std::string("\xc3", 1), 1}}).error(), "map key is not valid UTF-8");
}
