// The DNS wire codec of the mDNS library (the subset mDNS service discovery
// needs: PTR, SRV, TXT, A). Packets are outside input: the decoder checks
// label and name lengths, follows compression pointers only backwards and at
// most 128 times, checks the record counts against the packet length and
// every RDATA against its stated length. The encoder writes names without
// compression.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace beaconet::dns {

inline constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kSrv = 33, kAny = 255;
inline constexpr std::uint16_t kIn = 1;
inline constexpr std::uint16_t kCacheFlush = 0x8000;  // on the class of unique records
inline constexpr std::size_t kMaxPacket = 9000;
inline constexpr std::size_t kMaxLabel = 63, kMaxName = 255;
inline constexpr int kMaxJumps = 128;

using Name = std::vector<std::string>;  // labels, the root left out

// "gw._x._tcp.local." from the labels (a label may itself hold a dot).
std::string text(const Name& n);
// Splits a dotted name at its dots (final dot optional).
Name split(std::string_view dotted);
// Case-insensitive (ASCII) comparison of names, as DNS compares them.
bool same(const Name& a, const Name& b);
std::string lower(std::string_view s);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t cls = kIn;  // top bit: unicast answer asked
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t cls = kIn;  // top bit: cache flush
  std::uint32_t ttl = 0;
  Name target;                     // PTR, SRV
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;    // TXT strings
  std::array<std::uint8_t, 4> a{};  // A
  std::string raw;                 // RDATA of other types, as received
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers, authority, additional;
  bool is_response() const { return flags & 0x8000; }
};

std::expected<std::string, std::string> encode(const Message& m);
std::expected<Message, std::string> decode(std::string_view packet);

}  // namespace beaconet::dns
