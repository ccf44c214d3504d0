// The pad module's code, built natively: its byte codecs against published
// vectors and OpenSSL, and its readers of outside files (WAV, CBOR, JSON,
// N-Triples, pixels) against broken and cut input. The node tests in
// pad_module.test.mjs cover the same operations through the loader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "server/reading/pad/audio.hpp"
#include "server/reading/pad/bignum.hpp"
#include "server/reading/pad/codec.hpp"
#include "server/reading/pad/json.hpp"
#include "server/reading/pad/pad.hpp"

namespace {

using namespace vunst;

// Borrows the string's bytes, so the string must outlive the view. A temporary lasts to the end of
// the full expression, which is enough for a direct call.
Str view(const std::string& s) { return Str(s.data(), s.size()); }
// Takes the length from the buffer, so zero bytes survive the conversion.
std::string str(const Buf& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// For a failed result the output holds the error message, which the tests below compare as text.
std::string str(const Result& r) { return str(r.out); }

// The generator is passed in with a fixed seed in each test, so a failing case comes back on the
// next run.
std::string random_bytes(std::mt19937& gen, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

TEST(PadCodec, Base64MatchesRfc4648) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    Buf out;
    append_base64(out, Str(plain, strlen(plain)));
    EXPECT_EQ(str(out), coded);
    Buf back;
    ASSERT_TRUE(decode_base64(Str(coded, strlen(coded)), back)) << coded;
    EXPECT_EQ(str(back), plain);
  }
  // One fault each: a lone character, text after padding, padding too long, a foreign character,
  // padding too short, and a single character padded out to four.
  for (const char* bad : {"Z", "Zm9v=Zm9v", "Zm9v===", "Zm$v", "Zg=", "Z==="}) {
    Buf out;
    EXPECT_FALSE(decode_base64(Str(bad, strlen(bad)), out)) << bad;
  }
  // Line breaks within and after the data are skipped, as wrapped Base64 has them.
  Buf spaced;
  ASSERT_TRUE(decode_base64(Str("Zm9v\r\nYmFy\n"), spaced));
  EXPECT_EQ(str(spaced), "foobar");
}

TEST(PadCodec, Sha256AgreesWithOpenSslAtEveryPaddingBoundary) {
  std::mt19937 gen(1);
  // Padding takes at least 9 bytes of a 64-byte block, so 55 bytes still fit in one block and 56
  // need a second. Lengths up to 200 cross that edge three times, at 56, 120 and 184.
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string data = random_bytes(gen, n);
    auto want = qy::crypto::sha256(data);
    u8 got[32];
    sha256(view(data), got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 32), std::string(want.begin(), want.end())) << n;
  }
  // A published vector. The length is exactly 15625 blocks, so the padding fills a block of its
  // own.
  std::string million(1000000, 'a');
  EXPECT_EQ(str(sha256_hex(view(million))), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(PadCodec, Crc16IsCcittFalse) {
  // The digits 1 to 9 are the customary check input for CRC variants, and 0x29B1 is the value that
  // tells this variant from its relatives.
  EXPECT_EQ(crc16(reinterpret_cast<const u8*>("123456789"), 9), 0x29B1);
}

TEST(PadTime, IsoTimesOfMilliseconds) {
  // The cases cover the epoch, the leap day of a century year that divides by 400, milliseconds
  // that must be dropped (789), a negative time that must round down, and a later century.
  const std::pair<i64, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951782400000, "2000-02-29T00:00:00Z"},
      {1738326896789, "2025-01-31T12:34:56Z"}, {-1, "1969-12-31T23:59:59Z"},
      {4102444800000, "2100-01-01T00:00:00Z"}};
  for (auto [ms, want] : cases) {
    Buf out;
    append_iso_time(out, ms);
    EXPECT_EQ(str(out), want) << ms;
  }
}

TEST(PadBigNum, DecimalRoundTripAndExactDivision) {
  // Sixty digits, far beyond a 64-bit integer, so the number has to span several machine words.
  const std::string big = "123456789012345678901234567890123456789012345678901234567890";
  BigNum n;
  ASSERT_TRUE(n.parse(view(big), 100));
  Buf out;
  n.append_decimal(out);
  EXPECT_EQ(str(out), big);
  n.mul(7);
  // A division that leaves a remainder must not alter the number: the division by 7 after it has
  // to bring back the starting value.
  EXPECT_FALSE(n.div_exact(11));
  EXPECT_TRUE(n.div_exact(7));
  out.clear();
  n.append_decimal(out);
  EXPECT_EQ(str(out), big);
  for (const char* bad : {"", "12a", "-1", "1.5"}) EXPECT_FALSE(n.parse(Str(bad, strlen(bad)), 100)) << bad;
  // The same 60 digits that passed with a limit of 100 must fail with a limit of 10.
  EXPECT_FALSE(n.parse(view(big), 10));
}

TEST(PadJson, ReadsWhatItShouldAndSaysWhereItStopped) {
  // Offsets count bytes from 0 and point to where reading stopped. In the third case the "1"
  // stands at byte 5, where a colon was due; in the fourth, byte 7 is the closing quote, where the
  // second half of the pair should begin.
  const std::pair<const char*, const char*> bad[] = {
      {"", "JSON at byte 0: expected a value"},
      {"[1,", "JSON at byte 3: expected a value"},
      {"{\"a\" 1}", "JSON at byte 5: expected ':'"},
      {"\"\\ud800\"", "JSON at byte 7: unpaired surrogate"},
      {"[1] x", "JSON at byte 4: trailing characters"},
      {"\"a\nb\"", "JSON at byte 2: control character in string"},
  };
  for (auto [text, message] : bad) {
    JsonValue v;
    Buf m;
    EXPECT_FALSE(parse_json(Str(text, strlen(text)), v, m)) << text;
    EXPECT_EQ(str(m), message) << text;
  }
  // A hundred open brackets are also unfinished JSON, so the message shows that the depth limit
  // was met before the end of the text.
  std::string deep(100, '[');
  JsonValue v;
  Buf m;
  EXPECT_FALSE(parse_json(view(deep), v, m));
  EXPECT_NE(str(m).find("nested too deeply"), std::string::npos);
  // The number is the largest u64, which would lose digits if it passed through a double. The
  // string mixes a plain escape with a surrogate pair, which must join into one four-byte
  // character.
  ASSERT_TRUE(parse_json(Str("{\"n\": 18446744073709551615, \"s\": \"\\u00e9\\ud83c\\udf19\"}"), v, m)) << str(m);
  u64 n = 0;
  EXPECT_TRUE(v.get_u64(Str("n"), n));
  EXPECT_EQ(n, 18446744073709551615ull);
  EXPECT_EQ(str(v.get(Str("s"))->text), "\xC3\xA9\xF0\x9F\x8C\x99");
}

TEST(PadWav, CutAndGarbledFilesAreRefusedOrReadInPart) {
  Result wav = to_tape_wav(Str("cut me"));
  ASSERT_TRUE(wav.ok());
  const std::string whole = str(wav);
  for (std::size_t n = 0; n < 200; ++n) {
    Samples s;
    Buf m;
    // The header takes 44 bytes and a sample 2, so a cut at 101 bytes leaves 28 samples. Below 44
    // the subtraction wraps to a huge number, so accepting such a file would fail the test as
    // well.
    if (read_wav(Str(whole.data(), n), s, m)) EXPECT_EQ(s.v.size(), (n - 44) / 2) << n;
    else EXPECT_FALSE(m.empty()) << n;
  }
  std::mt19937 gen(2);
  for (int i = 0; i < 300; ++i) {
    // Keeping the first 12 bytes, the RIFF and WAVE marks, lets the junk get past the signature
    // and into the chunk reader.
    std::string junk = whole.substr(0, 12) + random_bytes(gen, gen() % 300);
    Samples s;
    Buf m;
    read_wav(view(junk), s, m);  // must not read out of bounds
    // The answers are ignored; these calls only have to return.
    from_tape_wav(view(junk));
    from_numbers_wav(view(junk));
  }
  // A tape cut in its data keeps the bytes before the cut (1 s of leader, 300 baud).
  std::string text;
  // Ten lines of 12 bytes make 120, so the part read from half the tape must be 21 to 119 bytes
  // long and an exact prefix of the text.
  for (int i = 0; i < 10; ++i) text += "tape line " + std::to_string(i) + "\n";
  const std::string tape = str(to_tape_wav(view(text)));
  Result half = from_tape_wav(view(tape.substr(0, tape.size() / 2)));
  ASSERT_EQ(half.status, Status::ok);
  EXPECT_GT(half.out.size(), 20u);
  EXPECT_LT(half.out.size(), text.size());
  EXPECT_EQ(str(half), text.substr(0, half.out.size()));
}

// Random and mangled text into every text reader: each answers a value,
// nothing or an error, and reads nothing out of bounds.
TEST(PadText, ReadersTakeAnyBytes) {
  // Well-formed input for the different readers. Small changes to it reach deeper into a parser
  // than pure noise would.
  const std::string seeds[] = {
      ".... . .-.. .-.. --- / .-- --- .-. .-.. -..", "data:text/plain;base64,aGk=", "data:,a%2", "aGVsbG8=",
      "10410 11081 08111 99999", "<s> <p> \"o\\u00e9\"^^<t> .", "_:a <p> \"x\"@en-GB .",
      "[{\"manifest\":true,\"chunks\":1},{\"b64\":\"oA==\"}]", "3/2, 1/3, 7/11", "108"};
  std::mt19937 gen(5);
  for (int i = 0; i < 2000; ++i) {
    std::string in = seeds[gen() % std::size(seeds)];
    // Makes one to four edits, fewer if the text runs empty, since the index below needs at least
    // one byte.
    for (int k = gen() % 4; k >= 0 && !in.empty(); --k) {
      std::size_t at = gen() % in.size();
      switch (gen() % 3) {
        case 0: in[at] = static_cast<char>(gen()); break;
        // The count may run past the end; erase then stops at the last byte.
        case 1: in.erase(at, 1 + gen() % 4); break;
        default: in.insert(at, random_bytes(gen, 1 + gen() % 3)); break;
      }
    }
    Str v = view(in);
    from_morse(v);
    from_data_url(v);
    from_base64(v);
    from_number_groups(v);
    // One store takes the calls of a round in turn, so the later ones also meet whatever the
    // earlier ones left in it.
    TripleStore t;
    t.from_ntriples(v);
    t.join(v);
    // The text is tried as the program with a good start value, then as the start value of a good
    // program.
    t.fractran_load(v, Str("108"));
    t.fractran_load(Str("3/2, 1/3"), v);
    t.fractran_step(v);
  }
}

TEST(PadWav, SilenceHoldsNoTape) {
  WavWriter w(9600);
  w.silence(2);
  Buf file = w.finish();
  // A well-formed file without a signal must answer none, which differs both from an error and
  // from an empty text.
  EXPECT_EQ(from_tape_wav(file.view()).status, Status::none);
}

TEST(PadTriples, CutAndGarbledCborIsRefusedWholly) {
  TripleStore t;
  ASSERT_TRUE(t.from_ntriples(Str("<s> <p> \"x\"@en .\n_:b <p> <o> .\n")).ok());
  Result cbor = t.to_cbor();
  const std::string whole = str(cbor);
  // Tries every proper prefix. Each must be an error and leave the store empty, so no triples from
  // before the cut may stay behind.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    TripleStore u;
    Result r = u.from_cbor(Str(whole.data(), n));
    EXPECT_EQ(r.status, Status::error) << n;
    EXPECT_EQ(u.count(), 0u) << n;
  }
  std::mt19937 gen(3);
  for (int i = 0; i < 500; ++i) {
    std::string junk = random_bytes(gen, gen() % 64);
    TripleStore u;
    // Random bytes may happen to be accepted. Then writing and reading them again must give the
    // same triples.
    if (u.from_cbor(view(junk)).ok()) {
      // What it read, it writes and reads back the same.
      TripleStore back;
      ASSERT_TRUE(back.from_cbor(u.to_cbor().out.view()).ok());
      EXPECT_EQ(str(back.to_ntriples()), str(u.to_ntriples()));
    }
  }
  TripleStore u;
  // An array head with an eight-byte count of 2^64 - 1. The count has to be checked against the
  // bytes left, not used to reserve memory; the offset 9 is just after the head.
  const char huge[] = "\x9b\xff\xff\xff\xff\xff\xff\xff\xff";
  EXPECT_EQ(str(u.from_cbor(Str(huge, 9))), "CBOR at byte 9: array runs past the end");
}

TEST(PadTriples, NTriplesErrorsNameTheLine) {
  // The second case has a good first line, so it checks both the line count and that this line's
  // triple is not kept when a later line fails.
  const std::pair<const char*, const char*> cases[] = {
      {"<a> <b> \"c\"", "N-Triples line 1: expected '.'"},
      {"<a> <b> <c> .\n<a b> <c> <d> .", "N-Triples line 2: character not allowed in IRI"},
      {"<a> \"b\" <c> .", "N-Triples line 1: a subject or predicate is a literal"},
      {"<a> <b> \"c\\q\" .", "N-Triples line 1: bad escape in literal"},
      {"<a> <b> \"\\ud800\" .", "N-Triples line 1: bad escape in literal"},
      {"<a> <b> <c> . extra", "N-Triples line 1: text after '.'"},
      {"_: <b> <c> .", "N-Triples line 1: empty blank node label"},
  };
  for (auto [text, message] : cases) {
    TripleStore t;
    Result r = t.from_ntriples(Str(text, strlen(text)));
    EXPECT_EQ(r.status, Status::error) << text;
    EXPECT_EQ(str(r), message) << text;
    EXPECT_EQ(t.count(), 0u);
  }
}

TEST(PadStego, PixelsWithoutTextGiveNothing) {
  std::mt19937 gen(4);
  for (int i = 0; i < 20; ++i) {
    const u32 w = 8 + gen() % 80, h = 8 + gen() % 80;
    // Four bytes a pixel, with sides from 8 to 87. Noise must not be taken for a hidden text.
    std::string px = random_bytes(gen, std::size_t(w) * h * 4);
    EXPECT_EQ(stego_decode(view(px), w, h).status, Status::none) << w << "x" << h;
  }
  std::string flat(64 * 64 * 4, '\x80');
  EXPECT_EQ(stego_decode(view(flat), 64, 64).status, Status::none);
  // An empty text is still a message: decoding gives ok with no bytes, while the untouched picture
  // above gives none.
  Result put = stego_encode(Str(""), view(flat), 64, 64);
  ASSERT_TRUE(put.ok());
  Result back = stego_decode(put.out.view(), 64, 64);
  EXPECT_EQ(back.status, Status::ok);
  EXPECT_EQ(back.out.size(), 0u);
}

TEST(PadStego, WhiteAndBlackCarriersStillCarry) {
  // A channel at 0 cannot go lower and one at 255 cannot go higher, so the encoder has no room on
  // one side.
  for (char shade : {'\x00', '\xff'}) {
    std::string px(96 * 96 * 4, shade);
    Result put = stego_encode(Str("at the edge"), view(px), 96, 96);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(str(stego_decode(put.out.view(), 96, 96)), "at the edge") << int(shade);
  }
}

TEST(PadStore, TheArchiveListsWithTar) {
  LocalStore s;
  ASSERT_TRUE(s.put(Str("hello"), Str("text/plain"), Str("raw"), Str("src"), 1738326896000).ok());
  // Same bytes with another source and time: the entry is updated, not added, and the size stays
  // at 5.
  ASSERT_TRUE(s.put(Str("hello"), Str("text/plain"), Str("raw"), Str("again"), 1738326897000).ok());
  EXPECT_EQ(s.size(), 5u) << "the same bytes are held once";
  std::string wav = str(to_morse_wav(Str("e"), 20));
  ASSERT_TRUE(s.put(view(wav), Str("audio/wav"), Str("morse"), Str("e"), 0).ok());
  Result tar = s.export_tar();
  ASSERT_TRUE(tar.ok());
  // The process number keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("pad_tar_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "blocks.tar";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tar opens it.
  std::ofstream(file, std::ios::binary) << str(tar);
  qy::proc::Command cmd("tar", {"-tvf", file.string()});
  cmd.search_path = true;
  // tar lists times in the local zone; UTC makes the expected text the same on any machine.
  cmd.env.set("TZ", "UTC");
  auto out = qy::proc::run(cmd);
  // Cleans up before the assertions, which would leave the test early on failure.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->success()) << out->err.bytes;
  const std::string hello = str(cid_of(Str("hello"))), wav_id = str(cid_of(view(wav)));
  // The block now has the time of the second put, one second later, which the listing's minutes do
  // not show. The leading space makes sure the size is 5 and not a number ending in 5.
  EXPECT_NE(out->out.bytes.find(" 5 2025-01-31 12:34 " + hello + ".txt\n"), std::string::npos) << out->out.bytes;
  // Created at 0, so the listing shows the epoch; the extension comes from the audio type.
  EXPECT_NE(out->out.bytes.find(" " + std::to_string(wav.size()) + " 1970-01-01 00:00 " + wav_id + ".wav\n"),
            std::string::npos)
      << out->out.bytes;
  EXPECT_NE(out->out.bytes.find(hello + ".meta.json"), std::string::npos);
}

}  // namespace
