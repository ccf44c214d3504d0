/*
 * Checks the QR codec from text to frames, back to text, and down to the modules of a symbol.
 * Expected frames, messages and checksums are written out in full, so a change of wording or
 * layout fails here. Most join tests first make real frames with split and then reorder, cut or
 * alter them. The last test draws the symbols as images and has a separate program read them,
 * which catches an error that encoder and packing might share.
 */
#include "server/modes/qr_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "lib/multiformats/multiformats.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace qf = quillory::qr_forge;

namespace {

std::vector<std::string> frames_of(const qf::Split& s) {
  std::vector<std::string> out;
  for (const auto& c : s.chunks) out.push_back(c.frame);
  return out;
}

// The symbol as a PBM image, 4 pixels a module with a 4-module quiet zone,
// for a decoder that knows nothing of this code.
std::string pbm_of(const qf::Chunk& c) {
  auto packed = qy::mf::base_decode(qy::mf::Base::base64pad, c.bits_b64);
  EXPECT_TRUE(packed.has_value());
  int w = static_cast<int>(c.width), scale = 4, quiet = 4;
  // A symbol 29 modules wide gives (29 + 8) * 4 = 148 pixels a side.
  int side = (w + 2 * quiet) * scale;
  std::string out = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Pixels 0 to 15 map to modules -4 to -1, which is the quiet zone, and pixel 16 is the first
      // of module 0. The range test below must come before the bit lookup, since a negative index
      // has no bit.
      int my = y / scale - quiet, mx = x / scale - quiet;
      bool dark = false;
      if (my >= 0 && my < w && mx >= 0 && mx < w) {
        std::size_t k = static_cast<std::size_t>(my * w + mx);
        // The first module sits in the highest bit: k = 9 is byte 1, mask 0x40.
        dark = ((*packed)[k / 8] & (0x80 >> (k % 8))) != 0;
      }
      // In a P1 image 1 is black and 0 is white.
      out += dark ? "1 " : "0 ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

TEST(QrSplit, OneCharacterIsOneFrameWithDefaults) {
  auto s = qf::split("a", qf::Config{});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->total, 1u);
  ASSERT_EQ(s->chunks.size(), 1u);
  // sha256("a") starts ca978112; crc32("a") is e8b7be43.
  EXPECT_EQ(s->chunks[0].frame, "QR1|ca9781|1/1|e8b7be43||YQ==");
  // chars counts the Base64 body YQ==, not the whole frame of 29 characters.
  EXPECT_EQ(s->chunks[0].chars, 4u);
  EXPECT_EQ(s->chunks[0].width, 29u);  // 29 bytes need version 3 at M
  // 29² = 841 modules → 106 bytes → 144 Base64 characters.
  EXPECT_EQ(s->chunks[0].bits_b64.size(), 144u);
  // Compares the beginning alone, which fixes the order of the members without spelling out the
  // packed bits.
  EXPECT_PRED2([](const std::string& a, const std::string& b) { return a.starts_with(b); }, qf::split_json(*s),
            "{\"id\":\"ca9781\",\"crc32\":\"e8b7be43\",\"total\":1,\"chunk_size\":300,\"ec\":\"M\",\"label\":\"\",\"bytes\":1,\"chunks\":[{\"index\":1,");
}

TEST(QrSplit, Refusals) {
  struct Case {
    std::string text;
    qf::Config config;
    std::string message;
  };
  // One character over the limit; the last line of this test shows that exactly 16384 still pass.
  std::string big(16385, 'x');
  // In the third case the header takes 25 characters with an empty label, and the label of 23
  // brings it to 48, so nothing is left for a body. In the last case the message shows the line
  // feed escaped, which keeps the error on one line.
  std::vector<Case> cases = {
      {"", {}, "nothing to split: the payload is empty"},
      {big, {}, "payload is 16385 characters; this carries up to 16384 \u2014 use a paste or a link instead"},
      {"hi", {48, "M", std::string(23, 'L')},
       "a chunk of 48 characters cannot hold the frame header (48 characters); raise the chunk size"},
      {"hi", {300, "M", "a|b"},
       "the label \"a|b\" holds \"|\", which a frame cannot carry; choose another label"},
      {"hi", {300, "M", "a\nb"},
       "the label \"a\\nb\" holds a control character, which a frame cannot carry; choose another label"},
  };
  for (const auto& c : cases) {
    auto s = qf::split(c.text, c.config);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
  EXPECT_TRUE(qf::split(std::string(16384, 'x'), {}).has_value());
}

TEST(QrSplit, CharactersAreCountedNotBytes) {
  std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  std::string text;
  for (int i = 0; i < 16384; ++i) text += four_byte;
  // 16384 characters of four bytes are 65536 bytes, so a limit counted in bytes would refuse this
  // text. One more letter makes 16385 characters and is refused.
  auto s = qf::split(text, {1200, "L", ""});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->bytes, 65536u);
  EXPECT_FALSE(qf::split(text + "a", {1200, "L", ""}).has_value());
}

TEST(QrSplit, TotalSettlesAcrossTheWidthOfThePosition) {
  // Chunk 48, empty label: header 6+8+3+8 = 25 for one digit, 27 for two.
  // 9 frames of 23 characters hold 207; 200 Base64 characters need 9 at
  // one-digit width. 207..230 characters cross to 10 frames of 21.
  for (std::size_t bytes : {148u, 150u, 153u, 156u, 170u, 300u}) {
    // These sizes encode to 200, 200, 204, 208, 228 and 400 Base64 characters. The first three fit
    // the 207 that nine frames hold; the others need two-digit positions, whose longer header
    // takes room from the bodies and so can raise the total again.
    auto s = qf::split(std::string(bytes, 'q'), {48, "L", ""});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->total, s->chunks.size());
    // The frames are ASCII here, so size in bytes equals the count of characters.
    for (const auto& c : s->chunks) EXPECT_LE(c.frame.size(), 48u) << c.frame;
  }
}

TEST(QrJoin, RoundTripInAnyOrderWithDuplicatesAndBlanks) {
  // A fixed seed makes the same payload on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string text;
  // Covers the printable ASCII range from 32 to 126. That includes the frame separator |, which is
  // harmless in a payload because the body is Base64.
  for (int i = 0; i < 3000; ++i) text += static_cast<char>(' ' + rng() % 95);
  // Adds one character of two bytes and one of three, so a cut between frames may fall inside a
  // character and j.bytes must count bytes.
  text += "\u00e9\u4e2d";
  auto s = qf::split(text, {100, "Q", "tag"});
  ASSERT_TRUE(s.has_value());
  // Makes sure there are enough frames for positions of two digits and for a real shuffle.
  ASSERT_GT(s->total, 20u);
  auto frames = frames_of(*s);
  std::shuffle(frames.begin(), frames.end(), rng);
  frames.insert(frames.begin() + 3, "   ");
  // The repeated frame must be accepted and counted once, not reported as a conflict.
  frames.push_back(frames[0]);
  frames.push_back("");
  auto j = qf::join(frames);
  EXPECT_TRUE(j.ok) << j.error.value_or("");
  EXPECT_EQ(j.text, text);
  EXPECT_EQ(j.bytes, text.size());
  EXPECT_EQ(j.crc32, s->crc32);
  EXPECT_EQ(j.id, s->id);
  EXPECT_FALSE(j.error.has_value());
}

TEST(QrJoin, Messages) {
  auto s = qf::split(std::string(2000, 'z'), {48, "L", ""});
  ASSERT_TRUE(s.has_value());
  auto all = frames_of(*s);
  const auto& f1 = all[0];
  // The search starts at 4 to pass the bar after QR1, so it finds the one after the id. Head and
  // tail together leave out just the position, and with_position puts another in its place while
  // id and checksum stay real.
  std::string head = f1.substr(0, f1.find('|', 4) + 1);  // "QR1|id|"
  std::string tail = f1.substr(f1.find('|', head.size()));  // "|crc|label|body"
  auto with_position = [&](const std::string& pos) { return head + pos + tail; };

  std::vector<std::string> fourteen_missing;
  // 300 bytes are 400 Base64 characters; at 21 to a frame that needs 20 frames.
  auto twenty = qf::split(std::string(300, 'z'), {48, "L", ""});
  ASSERT_TRUE(twenty.has_value());
  ASSERT_EQ(twenty->total, 20u);
  // Keeps frames 15 to 20, so 14 are missing: the message names twelve and counts the other 2.
  for (std::size_t k = 14; k < 20; ++k) fourteen_missing.push_back(twenty->chunks[k].frame);

  struct Case {
    std::vector<std::string> frames;
    std::string error;
  };
  std::string long_junk = std::string(70, 'j') + "\r\nsecond";
  // The same text gives the same id, but the larger chunk size gives a smaller total, so a set
  // must be told apart by id and total together.
  auto other = qf::split(std::string(2000, 'z'), {60, "L", ""});
  // Of the two huge totals, the first still fits 64 bits and meets the frame limit, while the
  // second does not fit and is refused as a number. The limit of 87384 equals the Base64 length of
  // 65536 bytes, the largest payload, at one character a frame.
  std::vector<Case> cases = {
      {{"hello"}, "not a QR1 frame: hello"},
      {{long_junk}, "not a QR1 frame: " + std::string(60, 'j')},
      {{"QR2|a|1/1|b||c"}, "not a QR1 frame: QR2|a|1/1|b||c"},
      {{with_position("0/3")}, "frame position 0/3 is not i/n"},
      {{with_position("4/3")}, "frame position 4/3 is not i/n"},
      {{with_position("a/3")}, "frame position a/3 is not i/n"},
      {{with_position("3")}, "frame position 3 is not i/n"},
      {{with_position("1/18446744073709551615")},
       "frame position 1/18446744073709551615 is not i/n: a set holds at most 87384 frames"},
      {{with_position("1/99999999999999999999")}, "frame position 1/99999999999999999999 is not i/n"},
      {{"", "  "}, "no frames in the input"},
      {{all[0], other->chunks[1].frame},
       "frame 2 belongs to a different set (" + other->id + "/" + std::to_string(other->total) + ")"},
      {fourteen_missing, "6 of 20 frames; missing 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 and 2 more"},
  };
  for (const auto& c : cases) {
    auto j = qf::join(c.frames);
    EXPECT_FALSE(j.ok);
    EXPECT_EQ(j.error.value_or(""), c.error);
  }
  // "+2/3" is index 2 of 3.
  auto plus = qf::join({with_position("+2/3")});
  EXPECT_EQ(plus.error.value_or(""), "1 of 3 frames; missing 1, 3");
  // The missing list follows from the total the frame itself states, although the real set is
  // larger.
  EXPECT_EQ(plus.missing, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(plus.received, 1u);
  EXPECT_EQ(plus.total, 3u);
}

TEST(QrJoin, DamagedBodies) {
  auto s = qf::split("hello world", {300, "M", ""});
  ASSERT_TRUE(s.has_value());
  std::string f = s->chunks[0].frame;  // body "aGVsbG8gd29ybGQ="
  struct Case {
    std::string frame;
    std::string error;
  };
  // The last bar ends the header, because Base64 has no bar in its alphabet.
  std::string prefix = f.substr(0, f.rfind('|') + 1);
  // The first four bodies break the Base64 rules: a length that is no multiple of four, too much
  // padding twice, and a last letter R whose unused bits are not zero. The last two decode
  // properly and are caught by the checksum: one reads "hello worle", the other is the single byte
  // FF, which is not UTF-8 either.
  std::vector<Case> cases = {
      {prefix + "aGVsbG8gd29ybGQ",
       "a frame body is not intact base64 (invalid length 15), so one code was damaged on the way; re-scan it"},
      {prefix + "aGVsbG8gd29ybGQ=====",
       "a frame body is not intact base64 (invalid padding at 15), so one code was damaged on the way; re-scan it"},
      {prefix + "aGVsbG8gd29y====",
       "a frame body is not intact base64 (invalid padding at 12), so one code was damaged on the way; re-scan it"},
      {prefix + "aGVsbG8gd29ybGR=",
       "a frame body is not intact base64 (non-zero trailing bits), so one code was damaged on the way; re-scan it"},
      {prefix + "aGVsbG8gd29ybGU=",
       "checksum mismatch: the frames say 0d4a1185, the reassembled payload hashes to 7a4d2113"},
      {prefix + "/w==", "checksum mismatch: the frames say 0d4a1185"
                            ", the reassembled payload hashes to ff000000 \u2014 and the reassembled bytes are not valid "
                            "UTF-8, so a code was misread"},
  };
  for (const auto& c : cases) {
    auto j = qf::join({c.frame});
    EXPECT_FALSE(j.ok);
    EXPECT_EQ(j.error.value_or(""), c.error) << c.frame;
    // The one frame did arrive, so damage must not be reported as a missing frame.
    EXPECT_TRUE(j.missing.empty());
  }
}

TEST(QrSymbol, PackedBitsAreTheModulesRowByRow) {
  auto sym = qy::qr::encode_symbol("QR1|x", "M");
  ASSERT_TRUE(sym.has_value());
  EXPECT_EQ(sym->width, 21);
  std::string packed = qf::pack_modules(*sym);
  // 21 * 21 = 441 modules need 56 bytes, which leaves 7 of the 448 bits unused.
  ASSERT_EQ(packed.size(), 56u);
  // Every symbol starts with the finder pattern: seven dark modules, a
  // light separator.
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0xFEu);
  // The low 7 bits of the last byte lie beyond module 440.
  EXPECT_EQ(static_cast<unsigned char>(packed[55]) & 0x7F, 0);
}

TEST(QrSymbol, AnOutsideDecoderReadsEveryFrame) {
  // getenv may return null, and a string must not be built from that.
  auto zbar = qy::proc::find_in_path("zbarimg", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!zbar) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  qy::testing::TempDir dir;
  std::string text = "Any payload: \u00e9t\u00e9 | 12345 & more text to fill a few frames.";
  for (const char* ec : {"L", "M", "Q", "H"}) {
    auto s = qf::split(text, {64, ec, "lab"});
    ASSERT_TRUE(s.has_value());
    // The output is compared with the bare frames joined end to end, so the options must keep type
    // prefixes and line feeds out of it.
    std::vector<std::string> args = {"--quiet", "--raw", "-Sbinary"};
    for (const auto& c : s->chunks) {
      auto path = dir.path() / (std::string(ec) + std::to_string(c.index) + ".pbm");
      // The temporary stream closes at the end of the statement, so the image is complete on disk
      // before the decoder starts.
      std::ofstream(path) << pbm_of(c);
      args.push_back(path.string());
    }
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(20000);
    auto out = qy::proc::run(qy::proc::Command(*zbar, args), opts);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_TRUE(out->success()) << out->err.bytes;
    std::string expected;
    // Images are passed in chunk order, so the expected text is built in that order too.
    for (const auto& c : s->chunks) expected += c.frame;
    EXPECT_EQ(out->out.bytes, expected) << ec;
  }
}
