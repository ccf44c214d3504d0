/*
 * Pins the crypto wrappers to fixed expected outputs and checks the inputs they must refuse.
 * Digests, MACs, key derivation and the cipher are compared with known answers, while random
 * output, which has none, is checked for length, shape and lack of repeats. The tests share the
 * unhex helper and no state, so they can run in any order.
 */
#include "lib/crypto/crypto.hpp"

#include <set>

#include <gtest/gtest.h>

using namespace qy::crypto;

namespace {

// For literals known to be valid hex: the result is dereferenced without a check.
Bytes unhex(std::string_view h) { return *hex_decode(h); }

TEST(Crypto, DigestKnownAnswers) {
  struct Case {
    Algorithm algo;
    std::string input, want;
  };
  // Long enough to need many updates: in steps of 7777 it takes 129, the last one of 4544 bytes.
  // As 7777 is not a multiple of SHA-256's 64-byte block, the chunks straddle block borders.
  const std::string million_a(1'000'000, 'a');
  const Case cases[] = {
      {Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Algorithm::sha256, million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::sha3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {Algorithm::sha3_512, "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {Algorithm::blake2b_512, "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {Algorithm::blake2s_256, "abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(digest(c.algo, c.input)), c.want) << c.want;
    // The streaming form over uneven chunks gives the same digest.
    Hasher h(c.algo);
    // The empty case makes no update at all, so finish is also tried on a fresh Hasher.
    for (std::size_t i = 0; i < c.input.size(); i += 7777)
      h.update(std::string_view(c.input).substr(i, 7777));
    EXPECT_EQ(hex_encode(h.finish()), c.want);
    // Two hex digits stand for each byte, so the expected text gives the size too.
    EXPECT_EQ(digest_size(c.algo), c.want.size() / 2);
  }
  // These checks pick cases by position: 0 is SHA-256 of "abc" and 3 is SHA-1 of it. Keep those
  // places when adding to the table.
  EXPECT_EQ(sha256_hex("abc"), cases[0].want);
  EXPECT_EQ(sha1_hex("abc"), cases[3].want);
  Sha256 s;
  s.update("a").update("bc");
  EXPECT_EQ(hex_encode(s.finish()), cases[0].want);
}

TEST(Crypto, HmacAndPbkdf2) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hex_encode(hmac_sha256(Bytes(20, 0x0b), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // PBKDF2-HMAC-SHA256 vectors (RFC 7914 section 11).
  EXPECT_EQ(hex_encode(pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // One output block under many iterations, where the case above needs two blocks under a single
  // one.
  EXPECT_EQ(hex_encode(pbkdf2_sha256("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

// Expected values from the openssl command line ("openssl mac -macopt
// hexkey:K -macopt size:8 -macopt c-rounds:1 -macopt d-rounds:3 SIPHASH",
// bytes read little-endian) and an independent implementation.
TEST(Crypto, SipHash13) {
  std::array<std::uint8_t, 16> zero{}, counting{};
  // Key bytes 00 to 0f all differ, so a key loaded in the wrong order would show.
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = i;
  struct Case {
    // Points at one of the two arrays above, which must outlive the table.
    const std::array<std::uint8_t, 16>* key;
    std::string data;
    std::uint64_t want;
  } cases[] = {
      {&zero, "\xff", 0x30406ea523c53defULL},
      {&zero, "", 0xd1fba762150c532cULL},
      {&counting, "", 0xabac0158050fc4dcULL},
      {&counting, "abc", 0x6fce24e8af8146ebULL},
      {&counting, std::string(1000, 'a'), 0x94296034ea6eb186ULL},
  };
  // A failure prints the length, because the data may be an unprintable byte or a thousand
  // letters.
  for (const auto& c : cases) EXPECT_EQ(siphash13_u64(*c.key, c.data), c.want) << c.data.size();
}

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = unhex("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The last string is the 16-byte tag; the three before it are the 114 bytes of ciphertext.
  std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto sealed = chacha20_poly1305_seal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_encode(*sealed), want);
  auto opened = chacha20_poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), plain);

  Bytes tampered = *sealed;
  // One flipped ciphertext bit is enough for the tag to fail.
  tampered[5] ^= 1;
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, tampered, aad).error(), "authentication failed");
  // The additional data is not part of the sealed bytes, yet the tag covers it.
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, *sealed, "other aad"));
  // Ten bytes cannot even hold the tag.
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, Bytes(10), aad));
  EXPECT_FALSE(chacha20_poly1305_seal(Bytes(31), nonce, plain));
  EXPECT_FALSE(chacha20_poly1305_seal(key, Bytes(8), plain));
  // Empty plaintext: only the tag.
  auto empty = chacha20_poly1305_seal(key, nonce, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  // Sealed without additional data, so it must be opened without any.
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, *empty)->size(), 0u);
}

TEST(Crypto, HexCompareRandomUuid) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  // The first has an odd length; the second is even but holds no hex digits.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));

  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  // A difference in the last byte alone must count, and so must a longer text with the same start.
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret1"));
  EXPECT_TRUE(constant_time_equal("", ""));

  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_EQ(random_hex(16).size(), 32u);
  // Two equal draws of 16 random bytes have a chance of 1 in 2^128.
  EXPECT_NE(random_hex(16), random_hex(16));

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth and holds the variant.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
