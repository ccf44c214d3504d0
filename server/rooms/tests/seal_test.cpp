/*
 * Checks the sealing of room texts from three sides: the key derived from a secret, a round trip
 * through seal and open_blob, and the refusal of changed or foreign blobs. Refusals are matched by
 * their exact text, so rewording a message in the sealing code breaks them. No state is shared
 * between the tests.
 */
#include "server/rooms/seal.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.hpp"

using namespace quillory::room_control;

namespace {
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(RoomSeal, KeyIsLabelThenSecret) {
  // SHA-256("quillory-room-key-v1.0" || 00 01 02), worked out with openssl dgst.
  RoomKey k = derive_key({0, 1, 2});
  EXPECT_EQ(qy::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), 32)),
            "32f5c39fa8d8a88c9d4037f94b0be2f0e0f648dbde31d7e84b1cea2b2ea05b23");
  EXPECT_NE(derive_key({0, 1, 3}).bytes, k.bytes);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RoomSeal, RoundTripAndFreshNonce) {
  RoomKey k = derive_key(bytes_of("secret"));
  for (std::string pt : {std::string(), std::string("hello room"), std::string(5000, 'x')}) {
    auto a = seal(k, pt), b = seal(k, pt);
    ASSERT_TRUE(a && b);
    // Sealing adds 32 bytes whatever the length: an empty text gives 32, the 5000-byte one 5032.
    EXPECT_EQ(a->size(), pt.size() + 32);
    EXPECT_EQ(a->substr(0, 4), "QVR1");
    EXPECT_NE(*a, *b);
    EXPECT_EQ(open_blob(k, *a).value(), pt);
    EXPECT_EQ(open_blob(k, *b).value(), pt);
  }
}

TEST(RoomSeal, TamperTable) {
  RoomKey k = derive_key(bytes_of("secret"));
  auto blob = seal(k, "a sealed text of some length").value();
  // Position 4 is the first byte after the magic, and size minus 17 is the last one before the
  // closing 16 bytes.
  for (std::size_t at : {std::size_t{4}, std::size_t{15}, std::size_t{16}, blob.size() - 17, blob.size() - 1}) {
    std::string t = blob;
    t[at] ^= 1;
    auto r = open_blob(k, t);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), "decryption failed: wrong room key or changed ciphertext") << at;
  }
  EXPECT_EQ(open_blob(derive_key(bytes_of("other")), blob).error(),
            "decryption failed: wrong room key or changed ciphertext");
  std::string lower = blob;
  lower.replace(0, 4, "qvr1");
  EXPECT_EQ(open_blob(k, lower).error(), "not a room paste ciphertext");
  // 4 + 27 is 31 bytes, one short of what even an empty text seals to.
  EXPECT_EQ(open_blob(k, std::string("QVR1") + std::string(27, '\0')).error(), "not a room paste ciphertext");
}
