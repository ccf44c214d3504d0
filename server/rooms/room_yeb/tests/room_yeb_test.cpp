/*
 * Exercises room invitations from both ends: the codec and the digest against fixed strings, and
 * create, join and link through the JSON they answer. The constants describe one invitation, so
 * kCode and kRoom must both follow from seq_bytes(32), and changing one means recomputing the
 * others. Failures are mostly tables of input and expected error text, which makes the wording and
 * the order of the checks part of the contract. The tests share no mutable state and can run in
 * any order.
 */
#include "server/rooms/room_yeb/room_yeb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

using namespace room_yeb;

namespace {

// Counts up from 0 and wraps at 256. seq_bytes(32) is the secret in kSecretHex, which the codec
// and join take but create refuses from a caller.
Bytes seq_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

std::string hex_of(const std::array<std::uint8_t, 32>& d) { return hex_encode(Bytes(d.begin(), d.end())); }

const std::string kSecretHex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
// Tag, relay, secret and peer take 16 + 42 + 64 + 10 hex digits; with three colons that is the 135
// characters checked below.
const std::string kCode = "7176696e76697465:687474703a2f2f3132372e302e302e313a39303030:" + kSecretHex + ":616c696365";
const std::string kRoom = "94ffed091e86625fb25efb0d43c39a6cbe31e80d608832e5d863da712c5f7252";
// 32 bytes from a random source, and the room they name.
const std::string kStrongHex = "483893954a3203e291c96c79701164bccf3fae8806905437bb748ae1ca6ee77a";
const std::string kStrongRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";

// Calling error() on a Result that holds a value is undefined, so success becomes a text that no
// expected error equals.
std::string err(const Result& r) { return r ? std::string("<ok>") : r.error(); }

}  // namespace

TEST(RoomYeb, VectorsAndAnswer) {
  EXPECT_EQ(hex_of(digest(seq_bytes(32))), kRoom);
  EXPECT_EQ(hex_of(digest(Bytes{0x01})), "08328707b4eb6e3a082f2307b4e88e7708395307b4f1348c0835ef07b4ee54c9");
  Invite inv;
  inv.relay = "http://127.0.0.1:9000";
  inv.secret = seq_bytes(32);
  inv.peer = "alice";
  EXPECT_EQ(inv.encode(), kCode);
  EXPECT_EQ(kCode.size(), 135u);
  auto back = decode_invite(kCode);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->relay, inv.relay);
  EXPECT_EQ(back->peer, "alice");
  EXPECT_EQ(back->secret, inv.secret);
  // Blanks around the origin and its trailing slash are dropped before "/#" is added. The whole
  // text is compared, so the key order counts too.
  EXPECT_EQ(qy::json::dump(invite_json(inv, " https://x.invalid/ ")),
            "{\"code\":\"" + kCode + "\",\"link\":\"https://x.invalid/#" + kCode +
                "\",\"ok\":true,\"peer\":\"alice\",\"relay\":\"http://127.0.0.1:9000\",\"room\":\"" + kRoom + "\"}");
}

TEST(RoomYeb, DecodeErrors) {
  struct Case {
    std::string code, error;
  } cases[] = {
      {"", "not an envelope: the first field is not hex"},
      {"717:00", "not an envelope: the first field is not hex"},
      {"7176696e76697465:0g", "not an envelope: a field is not hex"},
      {"7176696e76697465:0", "not an envelope: a field is not hex"},
      {"61:00:00:00", "not an invitation: tag is \"a\", expected qvinvite"},
      {"22ff:00:00:00", "not an invitation: tag is \"\\\"\xEF\xBF\xBD\", expected qvinvite"},
      {"7176696e76697465:00:01", "not an invitation: 2 fields, expected at least 3 (relay, secret, peer)"},
      {"7176696e76697465::", "not an invitation: 2 fields, expected at least 3 (relay, secret, peer)"},
      {"7176696e76697465:00::00", "not an invitation: the secret is 0 bytes, expected 1..=1024"},
      {"7176696e76697465::" + std::string(2050, 'a') + ":", "not an invitation: the secret is 1025 bytes, expected 1..=1024"},
  };
  // Empty fields count: the tag followed by "::" has two and fails on the number, while ":00::00"
  // has three and gets as far as the empty secret. 2050 digits are 1025 bytes, one over the limit.
  // For the tag 22ff the message escapes the quote and replaces the invalid byte with U+FFFD.
  for (const auto& c : cases) {
    auto r = decode_invite(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), c.error) << c.code;
  }
  // The codec accepts surrounding blanks, upper-case hex, an empty relay and peer, and a secret of
  // a single byte.
  EXPECT_TRUE(decode_invite("  7176696E76697465::01: \n"));
}

TEST(RoomYeb, CreateTable) {
  Config none;
  struct Case {
    std::string input, error;
  } cases[] = {
      {"[1]", "<plain>"},  // does not begin with "{": plain text, the peer
      {"{", "input is not JSON: "},
      {"{\"peer\":5}", "peer must be a string, got 5"},
      {"{\"peer\":1.5,\"relay\":2}", "peer must be a string, got 1.5"},
      {"{\"relay\":[1]}", "relay must be a string, got [1]"},
      {"{\"origin\":{}}", "origin must be a string, got {}"},
      {"{\"secret\":\"abc\"}", "secret must be even-length hex"},
      {"{\"secret\":\"zz\"}", "secret must be even-length hex"},
      {"{\"secret\":\"" + std::string(2050, '0') + "\"}", "secret is 1025 bytes, expected 1..=1024"},
  };
  // An expected error ending in a blank is a prefix, since the parser's own wording follows it;
  // the others must match whole. With peer and relay both mistyped, the peer is reported. The 1025
  // zero bytes must fail on length, not on lack of randomness.
  for (const auto& c : cases) {
    auto r = room_create(none, c.input);
    if (c.error == "<plain>") {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ((*r)["peer"], c.input);
      continue;
    }
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.input;
    if (c.error.back() != ' ') EXPECT_EQ(r.error(), c.error);
  }
  // A 1024-byte secret in upper case is accepted and comes back lower case.
  std::string upper = qy::text::ascii_upper(kStrongHex);
  while (upper.size() < 2048) upper += qy::text::ascii_upper(hex_encode(seq_bytes(256)).substr(0, 2048 - upper.size()));
  // The first 64 digits stay kStrongHex. The 1984 after them come from counting runs, whose equal
  // steps random_strength would refuse, so they are shuffled, with a fixed seed to keep the input
  // repeatable.
  std::mt19937 mix(7);
  std::shuffle(upper.begin() + 64, upper.end(), mix);
  auto big = room_create(none, "{\"secret\":\"" + upper + "\",\"relay\":\"http://r.invalid\"}");
  ASSERT_TRUE(big) << big.error();
  EXPECT_NE((*big)["code"].get<std::string>().find(qy::text::ascii_lower(upper)), std::string::npos);
  // Defaults: random peer "agent-" + 8 hex, the built-in relay and origin.
  for (std::string in : {"", "{}", "   ", "{\"peer\":null,\"secret\":\"\"}"}) {
    auto r = room_create(none, in);
    ASSERT_TRUE(r) << in;
    std::string peer = (*r)["peer"];
    EXPECT_EQ(peer.size(), 14u);
    EXPECT_EQ(peer.substr(0, 6), "agent-");
    EXPECT_EQ((*r)["relay"], "https://relay.quillory.invalid");
    EXPECT_EQ((*r)["link"].get<std::string>().substr(0, 32), "https://relay.quillory.invalid/#");
  }
  auto a = room_create(none, "{}"), b = room_create(none, "{}");
  EXPECT_NE((*a)["room"], (*b)["room"]);
  auto word = room_create(none, "  bob  ");
  EXPECT_EQ((*word)["peer"], "bob");
  Config cfg{"http://cfg-relay", "http://cfg-origin/", "cfg-peer"};
  // The input brings just the secret, so peer and relay fall back to the config, while the room
  // depends on the secret alone.
  auto c = room_create(cfg, "{\"secret\":\"" + kStrongHex + "\"}");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)["peer"], "cfg-peer");
  EXPECT_EQ((*c)["relay"], "http://cfg-relay");
  EXPECT_EQ((*c)["room"], kStrongRoom);
}

// A secret the caller brings is taken only with the look of 32 random
// bytes; the rest are refused before any room is named by them.
TEST(RoomYeb, ACallersSecretNeedsRandomStrength) {
  const std::string refused = "the secret must be 32 random bytes or more: leave it out and the server draws one";
  auto hex_of_bytes = [](Bytes b) { return hex_encode(b); };
  // Fifteen distinct values are one short of the 16 needed, and the steps take two values: 1, and
  // 242 for 14 back to 0 mod 256.
  Bytes halves(32);
  for (std::size_t i = 0; i < 32; ++i) halves[i] = static_cast<std::uint8_t>(i % 15);  // 15 values
  // Length does not make up for a small alphabet: these 32 letters hold 12 distinct ones.
  Bytes letters;
  for (char c : std::string_view("correcthorsebatterystaplecorrect")) letters.push_back(static_cast<std::uint8_t>(c));
  // The low 8 bits of 7*i*i give 28 distinct bytes and 31 distinct steps, both above 16, although
  // the sequence is predictable.
  Bytes strides(32);
  for (std::size_t i = 0; i < 32; ++i) strides[i] = static_cast<std::uint8_t>(7 * i * i);
  struct Case {
    std::string hex;
    bool taken;
  } cases[] = {
      {kStrongHex, true},
      {std::string(64, '0'), false},
      {std::string(64, 'f'), false},
      {kSecretHex, false},  // a counting run: every step the same
      {hex_of_bytes(halves), false},
      {hex_of_bytes(letters), false},
      {hex_of_bytes(strides), true},  // quadratic steps look random enough to this check
      {std::string(kStrongHex.rbegin(), kStrongHex.rend()), true},
  };
  for (const auto& c : cases) {
    auto r = room_create({}, "{\"secret\":\"" + c.hex + "\"}");
    EXPECT_EQ(r.has_value(), c.taken) << c.hex;
    if (!c.taken) EXPECT_EQ(err(r), refused) << c.hex;
  }
}

TEST(RoomYeb, JoinAndLink) {
  Config none;
  // Adds two extra fields, 0a0b and an empty one; the trailing colon has to survive the round
  // trip.
  const std::string extra = kCode + ":0a0b:";
  struct Case {
    std::string input, room_or_error;
  } join_cases[] = {
      {"please join https://x.invalid/rooms#" + kCode + "&utm=1 thanks", kRoom},
      {"7176696E76697465" + kCode.substr(16), kRoom},
      {"{\"invite\":\"" + kCode + "\"}", kRoom},
      {"", "room_join needs an invitation link or code"},
      {"{}", "room_join needs an invitation link or code"},
      {"{\"invite\":\"\"}", "room_join needs an invitation link or code"},
      {"{\"invite\":3}", "invite must be a string, got 3"},
      {"no code here", "no qvinvite invitation found in the input"},
  };
  for (const auto& c : join_cases) {
    auto r = room_join(none, c.input);
    // A row that expects kRoom must succeed. Its answer has to carry exactly kCode, so the
    // upper-case tag comes back in lower case and the "&utm=1 thanks" behind the link's code is
    // dropped.
    if (c.room_or_error == kRoom) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ((*r)["room"], kRoom);
      EXPECT_EQ((*r)["code"], kCode);
    } else {
      EXPECT_EQ(err(r), c.room_or_error) << c.input;
    }
  }
  // On an empty input join asks for an invitation, while link reports that none was found; for
  // "{}" both ask.
  EXPECT_EQ(err(room_link(none, "")), "no qvinvite invitation found in the input");
  EXPECT_EQ(err(room_link(none, "{}")), "room_link needs an invitation link or code");
  EXPECT_EQ(err(room_link(none, "{\"invite\":\"" + kCode + "\",\"relay\":1,\"peer\":2}")), "relay must be a string, got 1");

  // Extra fields survive join and link; link changes only the relay field.
  auto j = room_join(none, extra);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["code"], extra);
  // A new relay leaves the room unchanged because the id comes from the secret, and the origin
  // shapes the link without entering the code.
  auto l = room_link(none, "{\"invite\":\"" + extra + "\",\"relay\":\"http://new\",\"origin\":\"o/\"}");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ((*l)["room"], kRoom);
  EXPECT_EQ((*l)["code"], "7176696e76697465:687474703a2f2f6e6577:" + kSecretHex + ":616c696365:0a0b:");
  EXPECT_EQ((*l)["link"], "o/#" + (*l)["code"].get<std::string>());
}

TEST(RoomYeb, Latin1TextFields) {
  Invite inv;
  inv.secret = {1};
  inv.relay = "http://caf\xC3\xA9";  // é
  // U+20AC keeps its low byte AC, which reads back as U+00AC, or C2 AC in UTF-8. U+00E9 fits in
  // one byte and comes back whole.
  inv.peer = "\xE2\x82\xAC";         // € becomes U+00AC
  auto back = decode_invite(inv.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relay, inv.relay);
  EXPECT_EQ(back->peer, "\xC2\xAC");
}

TEST(RoomYeb, RandomDevice) {
  auto r = urandom_bytes(12);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 12u);
  auto missing = urandom_bytes(4, "/nonexistent/urandom");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("open /nonexistent/urandom: No such file or directory", 0), 0u) << missing.error();
  // The null device opens but ends at once, so this checks that a short read is an error and not a
  // short result.
  auto empty = urandom_bytes(4, "/dev/null");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("read /dev/null: ", 0), 0u);
}

TEST(RoomYeb, UnsoundInvitesAreRefusedAtTheReader) {
  auto code = [](std::string relay, Bytes secret, std::string peer) {
    Invite inv;
    inv.relay = std::move(relay);
    inv.secret = std::move(secret);
    inv.peer = std::move(peer);
    return inv.encode();
  };
  struct Case {
    std::string code, error;
  } cases[] = {
      {code("http://127.0.0.1:9000", seq_bytes(31), "alice"), "the secret is 31 bytes, expected 32..=1024"},
      {code("http://127.0.0.1:9000", seq_bytes(1), "alice"), "the secret is 1 bytes, expected 32..=1024"},
      {code("file:///etc/passwd", seq_bytes(32), "alice"), "the relay \"file:///etc/passwd\" is not an http(s) URL"},
      {code("ftp://relay", seq_bytes(32), "alice"), "the relay \"ftp://relay\" is not an http(s) URL"},
      {code("http://", seq_bytes(32), "alice"), "the relay \"http://\" is not an http(s) URL"},
      {code("http://r\r\nX: y", seq_bytes(32), "alice"), "the relay holds a control character"},
      {code("http://r", seq_bytes(32), "al\nice"), "the peer holds a control character"},
      {code("http://r", seq_bytes(32), "al\x1b[2Jice"), "the peer holds a control character"},
      {code("HTTPS://r", seq_bytes(32), "alice"), ""},
      {code("http://r", seq_bytes(1024), "alice"), ""},
  };
  for (const auto& c : cases) {
    auto joined = room_join({}, c.code);
    if (c.error.empty()) {
      // The streamed message is evaluated when the expectation fails, so error() is not called on
      // a success.
      EXPECT_TRUE(joined) << c.code << ": " << joined.error();
      continue;
    }
    EXPECT_EQ(err(joined), c.error) << c.code;
    EXPECT_TRUE(decode_invite(c.code)) << "the codec itself stays lenient: " << c.code;
  }
  // A link keeps the stored secret but may not set a bad relay or peer.
  EXPECT_EQ(err(room_link({}, "{\"invite\":\"" + kCode + "\",\"relay\":\"file:///x\"}")),
            "the relay \"file:///x\" is not an http(s) URL");
  EXPECT_EQ(err(room_link({}, "{\"invite\":\"" + kCode + "\",\"peer\":\"a\\nb\"}")), "the peer holds a control character");
  // Dropping two digits leaves 31 bytes, which must be reported by length and not as missing
  // randomness.
  EXPECT_EQ(err(room_create({}, "{\"secret\":\"" + kStrongHex.substr(2) + "\"}")),
            "the secret is 31 bytes, expected 32..=1024");
  EXPECT_EQ(err(room_create({}, "{\"relay\":\"file:///tmp/r\"}")), "the relay \"file:///tmp/r\" is not an http(s) URL");
  // The JSON parser turns the escape into a real NUL inside the string, so the check has to look
  // past it and not stop there.
  EXPECT_EQ(err(room_create({}, "{\"peer\":\"x\\u0000y\"}")), "the peer holds a control character");
}
