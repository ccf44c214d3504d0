// DNS wire codec: golden packets written out by hand from RFC 1035 / 2782 /
// 6762 / 6763, and packets the decoder must refuse.
#include <gtest/gtest.h>

#include "plugins/beaconet/dns.hpp"
#include "plugins/beaconet/mdns.hpp"

namespace {

namespace dns = beaconet::dns;

// "00 0c 'text' 00": hex bytes, and quoted runs taken as they are.
std::string wire(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\n' || s[i] == '|') {
      ++i;
    } else if (s[i] == '\'') {
      std::size_t end = s.find('\'', i + 1);
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// gw._ipfs-gw._tcp.local. on box.local. 10.9.0.1:8080, TXT path=/ipfs-gw/, TTL 120.
const std::string kAnnouncement = wire(
    "00 00 84 00 00 00 00 04 00 00 00 00"
    "| 08 '_ipfs-gw' 04 '_tcp' 05 'local' 00  00 0c  00 01  00 00 00 78  00 18"
    "  02 'gw' 08 '_ipfs-gw' 04 '_tcp' 05 'local' 00"
    "| 02 'gw' 08 '_ipfs-gw' 04 '_tcp' 05 'local' 00  00 21  80 01  00 00 00 78  00 11"
    "  00 00  00 00  1f 90  03 'box' 05 'local' 00"
    "| 02 'gw' 08 '_ipfs-gw' 04 '_tcp' 05 'local' 00  00 10  80 01  00 00 00 78  00 0f"
    "  0e 'path=/ipfs-gw/'"
    "| 03 'box' 05 'local' 00  00 01  80 01  00 00 00 78  00 04  0a 09 00 01");

const std::string kQuery = wire(
    "00 00 00 00 00 01 00 00 00 00 00 00"
    "| 08 '_ipfs-gw' 04 '_tcp' 05 'local' 00  00 0c  00 01");

beaconet::ServiceInfo gateway() {
  auto a = beaconet::Announcement::create("_ipfs-gw._tcp", "gw", "box", 8080, {{"path", "/ipfs-gw/"}});
  return *a->service_info({{10, 9, 0, 1}});
}

TEST(BeaconetDns, AnnouncementGolden) {
  dns::Message m;
  m.flags = 0x8400;
  m.answers = beaconet::service_records(gateway(), 120);
  auto bytes = dns::encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, kAnnouncement);

  auto back = dns::decode(kAnnouncement);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->answers.size(), 4u);
  EXPECT_TRUE(back->is_response());
  EXPECT_EQ(dns::text(back->answers[0].target), "gw._ipfs-gw._tcp.local.");
  EXPECT_EQ(back->answers[1].port, 8080);
  EXPECT_EQ(dns::text(back->answers[1].target), "box.local.");
  EXPECT_EQ(back->answers[2].txt, std::vector<std::string>{"path=/ipfs-gw/"});
  EXPECT_EQ(back->answers[3].a, (std::array<std::uint8_t, 4>{10, 9, 0, 1}));
  EXPECT_EQ(back->answers[3].cls, 0x8001);
}

TEST(BeaconetDns, QueryGoldenAndItsAnswer) {
  dns::Message q;
  q.questions.push_back({dns::split("_ipfs-gw._tcp.local."), dns::kPtr, dns::kIn});
  EXPECT_EQ(*dns::encode(q), kQuery);
  auto back = dns::decode(kQuery);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_FALSE(back->is_response());
  // The owner answers the PTR with its SRV, TXT and A.
  auto ans = beaconet::answers_for(*back, {gateway()});
  ASSERT_EQ(ans.size(), 4u);
  dns::Message m;
  m.flags = 0x8400;
  m.answers = ans;
  EXPECT_EQ(*dns::encode(m), kAnnouncement);
  // Another type, or a name asked in upper case.
  q.questions[0].name = dns::split("_other._tcp.local.");
  EXPECT_TRUE(beaconet::answers_for(q, {gateway()}).empty());
  q.questions[0] = {dns::split("BOX.local."), dns::kA, dns::kIn};
  ASSERT_EQ(beaconet::answers_for(q, {gateway()}).size(), 1u);  // the host's A
  q.questions[0] = {dns::split("GW._ipfs-gw._tcp.local."), dns::kSrv, dns::kIn};
  ASSERT_EQ(beaconet::answers_for(q, {gateway()}).size(), 2u);  // SRV and A
}

TEST(BeaconetDns, CompressedNamesPointingBackwards) {
  // A PTR whose target points back at offset 12 (the owner name).
  const std::string p = wire(
      "00 00 84 00 00 00 00 01 00 00 00 00"
      "| 05 '_x-yz' 04 '_tcp' 05 'local' 00  00 0c  00 01  00 00 00 78  00 05  02 'gw' c0 0c");
  auto m = dns::decode(p);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(dns::text(m->answers[0].target), "gw._x-yz._tcp.local.");
}

TEST(BeaconetDns, MalformedPacketsAreRefused) {
  const std::string label64 = "40 '" + std::string(64, 'a') + "' 00 00 0c 00 01";
  const std::string name_over_255 = [] {
    std::string s;
    for (int i = 0; i < 5; ++i) s += "3f '" + std::string(63, 'a') + "' ";
    return s + "00 00 0c 00 01";
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"pointer loop", "00 00 00 00 00 01 00 00 00 00 00 00 | c0 0c 00 0c 00 01"},
      {"pointer loop through a label", "00 00 00 00 00 01 00 00 00 00 00 00 | 01 'a' c0 0c 00 0c 00 01"},
      {"forward pointer", "00 00 00 00 00 01 00 00 00 00 00 00 | c0 12 00 0c 00 01 01 'a' 00"},
      {"label of 64", "00 00 00 00 00 01 00 00 00 00 00 00 | " + label64},
      {"name over 255", "00 00 00 00 00 01 00 00 00 00 00 00 | " + name_over_255},
      {"truncated RDATA", "00 00 84 00 00 00 00 01 00 00 00 00 | 01 'h' 00 00 01 00 01 00 00 00 78 00 04 0a 09"},
      {"A of 3 bytes", "00 00 84 00 00 00 00 01 00 00 00 00 | 01 'h' 00 00 01 00 01 00 00 00 78 00 03 0a 09 00"},
      {"PTR name past its RDATA", "00 00 84 00 00 00 00 01 00 00 00 00 | 01 'h' 00 00 0c 00 01 00 00 00 78 00 02 01 'a' 00"},
      {"TXT string past its RDATA", "00 00 84 00 00 00 00 01 00 00 00 00 | 01 'h' 00 00 10 00 01 00 00 00 78 00 02 05 'a'"},
      {"counts larger than the packet", "00 00 84 00 00 00 03 e8 00 00 00 00 | 01 'h' 00 00 01 00 01 00 00 00 78 00 04 0a 09 00 01"},
      {"short header", "00 00 84 00 00"},
  };
  for (const auto& [what, hex] : cases) EXPECT_FALSE(dns::decode(wire(hex))) << what;
  EXPECT_FALSE(dns::decode(std::string(9001, '\0')));
}

}  // namespace
