/*
 * Checks how a request's forwarding fields are read: the path prefix a proxy puts in front, and
 * which address counts as the client's. A TrustedProxies is built from a comma-separated setting
 * plus the one field its proxies write, and client_address weighs the peer address and that field
 * against it. The tests run tables of input and expected answer, and print the input on failure so
 * that the row can be found.
 */
#include "lib/http/forwarded.hpp"

#include <gtest/gtest.h>

#include "tests/support/guard_cases.hpp"

namespace {

using qy::http::forwarded_prefix;
using qy::http::Headers;

Headers with_prefix(const std::string& v) {
  Headers h;
  h.add("X-Forwarded-Prefix", v);
  return h;
}

// An empty optional and an empty string differ here: "/" loses its only slash and gives a prefix
// that is present but empty, as does an empty field, while a missing field gives nullopt.
TEST(ForwardedPrefix, TrailingSlashesGoAndBadValuesCountAsAbsent) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/pastebin", "/pastebin"}, {"/a/b//", "/a/b"}, {"/", ""}, {"", ""},
      {"/%5Cevil.com", "/%5Cevil.com"},  // stays escaped in a link: a path of this host
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded_prefix(with_prefix(c.in)), c.want) << c.in;
  EXPECT_EQ(forwarded_prefix(Headers{}), std::nullopt);
  // A refused value gives the same nullopt as a missing field, so a caller can't tell the two
  // apart.
  for (const auto& row : qy::testing::refused_paths_and_names())
    EXPECT_EQ(forwarded_prefix(with_prefix(row)), std::nullopt) << row;
}

}  // namespace

namespace {

using qy::http::client_address;
using qy::http::TrustedProxies;

TEST(TrustedProxies, AddressesAndPrefixes) {
  // Entries are trimmed, brackets around an IPv6 address are accepted, and the empty entry after
  // the last comma is dropped without a report. What can't be read is kept in unread() in the
  // setting's order: /33 is longer than the 32 bits of an IPv4 address, and a host name is no
  // address.
  const auto t = TrustedProxies::from_setting(" 127.0.0.1, 10.0.0.0/8 ,fd00::/8,[::1], 192.0.2.0/33, proxy.lan, 10.1/x,");
  EXPECT_EQ(t.unread(), (std::vector<std::string>{"192.0.2.0/33", "proxy.lan", "10.1/x"}));
  struct Case {
    const char* address;
    bool listed;
  } cases[] = {
      {"127.0.0.1", true},    {"127.0.0.2", false},       {"10.200.3.4", true},  {"11.0.0.1", false},
      {"::1", true},          {"[::1]", true},            {"fd12::5", true},     {"fe80::1", false},
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.2", false}, {"unknown", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.lists(c.address), c.listed) << c.address;
  EXPECT_FALSE(TrustedProxies().lists("127.0.0.1"));
  EXPECT_TRUE(TrustedProxies::from_setting("0.0.0.0/0").lists("203.0.113.9"));
}

TEST(TrustedProxies, TheClientIsTheRightMostUnlistedAddress) {
  constexpr std::string_view kListed = "127.0.0.1, ::1, 10.0.0.0/8";
  // With no field named, X-Forwarded-For is the one read, as the xff rows below show.
  const TrustedProxies xff = TrustedProxies::from_setting(kListed);
  const TrustedProxies fwd = TrustedProxies::from_setting(kListed, qy::http::ForwardedField::forwarded);
  const TrustedProxies rip = TrustedProxies::from_setting(kListed, qy::http::ForwardedField::x_real_ip);
  const TrustedProxies none;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    // A reference, so the lists above must live as long as the table.
    const TrustedProxies& proxies;
    std::string peer;
    Fields fields;
    std::string client;
  } cases[] = {
      {xff, "203.0.113.5", {}, "203.0.113.5"},
      // An unlisted peer names itself, loopback included: its fields are its own words.
      {none, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.8"}}, "127.0.0.1"},
      {none, "127.0.0.1", {{"X-Real-IP", "198.51.100.7"}}, "127.0.0.1"},
      {none, "127.0.0.1", {{"Forwarded", "for=198.51.100.7"}}, "127.0.0.1"},
      {xff, "203.0.113.5", {{"X-Real-IP", "198.51.100.7"}, {"X-Forwarded-For", "198.51.100.8"}}, "203.0.113.5"},
      // From a listed proxy: the right-most entry that is no listed proxy.
      {xff, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.1, 198.51.100.8"}}, "198.51.100.8"},
      {xff, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.1, 198.51.100.8, 10.1.2.3"}}, "198.51.100.8"},
      {xff, "::1", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      {xff, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 127.0.0.1"}}, "10.0.0.1"},  // all listed: the first
      {xff, "127.0.0.1", {{"X-Forwarded-For", "unknown"}}, "unknown"},
      // Only the field the proxies write counts: the others are the client's.
      {xff, "127.0.0.1", {{"X-Real-IP", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.8"}}, "198.51.100.8"},
      {xff, "127.0.0.1", {{"X-Real-IP", " 198.51.100.7 "}}, "127.0.0.1"},
      {xff, "127.0.0.1", {{"Forwarded", "for=198.51.100.7"}}, "127.0.0.1"},
      {rip, "127.0.0.1", {{"X-Real-IP", " 198.51.100.7 "}, {"X-Forwarded-For", "6.6.6.6"}}, "198.51.100.7"},
      {rip, "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"Forwarded", "for=6.6.6.7"}}, "127.0.0.1"},
      {fwd, "127.0.0.1", {{"Forwarded", "for=10.0.0.1, for=\"[2001:db8::1]:4711\";proto=https"}}, "2001:db8::1"},
      {fwd, "127.0.0.1", {{"Forwarded", "for=198.51.100.10:8080, for=10.0.0.2"}, {"X-Forwarded-For", "6.6.6.6"}},
       "198.51.100.10"},
      {fwd, "127.0.0.1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "6.6.6.7"}}, "127.0.0.1"},
      {xff, "127.0.0.1", {}, "127.0.0.1"},
      {rip, "127.0.0.1", {{"X-Real-IP", std::string(100, 'x')}}, std::string(64, 'x')},
      {xff, "", {{"X-Forwarded-For", "198.51.100.8"}}, ""},
  };
  // Fields are added in row order, which matters when one is repeated: of two X-Forwarded-For
  // lines the last holds the right-most entry. A value of 100 characters comes back cut to 64, and
  // an empty peer stays empty whatever the field says.
  for (const auto& c : cases) {
    qy::http::Request req;
    req.peer_address = c.peer;
    for (const auto& [k, v] : c.fields) req.headers.add(k, v);
    EXPECT_EQ(client_address(req, c.proxies), c.client) << c.peer << " " << (c.fields.empty() ? "" : c.fields[0].second);
  }
}

TEST(TrustedProxies, TheFieldIsNamedByTheSetting) {
  using F = qy::http::ForwardedField;
  struct Case {
    const char* text;
    std::optional<F> field;
  } cases[] = {{"X-Forwarded-For", F::x_forwarded_for}, {" forwarded ", F::forwarded}, {"x-real-ip", F::x_real_ip},
               {"", std::nullopt},                        {"X-Forwarded", std::nullopt}};
  // The name is matched without regard to case or surrounding spaces, but in full: X-Forwarded
  // does not stand for X-Forwarded-For.
  for (const auto& c : cases) EXPECT_EQ(qy::http::forwarded_field_named(c.text), c.field) << c.text;
}

// One key per IPv4 address and per IPv6 /64, whatever the spelling.
TEST(TrustedProxies, AddressKeys) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:DB8:0::1", "2001:db8::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"[2001:db8:0:0:ffff:1:2:3]", "2001:db8::/64"},
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
      {"", ""},
  };
  // A /64 covers the first four groups: 2001:db8:0:1::1 has 1 as its fourth and gets a key of its
  // own, while addresses that differ only further right share one. Text that is no address is its
  // own key.
  for (const auto& c : cases) EXPECT_EQ(qy::http::address_key(c.address), c.key) << c.address;
}

}  // namespace
