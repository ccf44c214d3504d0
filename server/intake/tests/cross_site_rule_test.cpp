// The paste server's cross-site rule: which requests change state, and
// which of those the rule refuses.
#include <gtest/gtest.h>

#include "server/intake/cross_site_rule.hpp"

namespace {

namespace cs = quillory::cross_site_rule;

// On these paths POST, PUT, DELETE and PATCH count as changes and OPTIONS does not. GET and HEAD
// count where the route itself acts: start, stop, restart, pin and unpin of the tile, and pellum
// with a name after the slash.
TEST(CrossSiteRule, WhatChangesState) {
  struct Case {
    std::string method, path;
    bool changes;
  } cases[] = {
      {"POST", "/login", true},
      {"PUT", "/api/tiles/x", true},
      {"DELETE", "/api/tiles/x", true},
      {"PATCH", "/anything", true},
      {"OPTIONS", "/login", false},
      {"GET", "/", false},
      {"GET", "/tile/ipfs", false},
      {"GET", "/tile/ipfs/status", false},
      {"GET", "/tile/ipfs/start", true},
      {"GET", "/tile/ipfs/stop", true},
      {"GET", "/tile/ipfs/restart", true},
      {"GET", "/tile/ipfs/pin/bafkreia", true},
      {"HEAD", "/tile/ipfs/unpin/bafkreia", true},
      {"GET", "/tile/ipfs/pin/a/b", false},  // no route of the list takes it
      {"GET", "/pellum/20240101_000000_pic", true},
      {"GET", "/pellum/", false},
      {"GET", "/render/x.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::changes_state(c.method, c.path), c.changes) << c.method << " " << c.path;
}

// An origin is scheme, host and port. Scheme and host come out in lower case, outer spaces, user
// info, path and query are dropped, and a port that was given stays.
TEST(CrossSiteRule, OriginOfTheBaseUrl) {
  EXPECT_EQ(cs::origin_of("https://Paste.Example.org/pastebin/"), "https://paste.example.org");
  EXPECT_EQ(cs::origin_of("http://user:pw@paste.example.org:8443?x"), "http://paste.example.org:8443");
  EXPECT_EQ(cs::origin_of(" HTTP://127.0.0.1:8090 "), "http://127.0.0.1:8090");
  // Another scheme, a missing host and an empty text give no origin at all, not an empty string.
  EXPECT_EQ(cs::origin_of("ftp://paste.example.org"), std::nullopt);
  EXPECT_EQ(cs::origin_of("https://"), std::nullopt);
  EXPECT_EQ(cs::origin_of(""), std::nullopt);
}

TEST(CrossSiteRule, RefusesForeignPagesOnly) {
  const auto rule = cs::Rule::from_environment([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "BASE_URL") return "https://paste.example.org/pastebin";
    if (std::string_view(name) == "QUILLORY_CORS_ORIGINS") return "https://friend.example";
    return std::nullopt;
  });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The two headers must agree. A foreign Origin is refused even beside "same-origin", and the
  // server's own Origin is refused beside "cross-site" or "same-site". With neither header the
  // request passes, and so does GET /paste/x with both hostile, because it changes nothing.
  struct Case {
    std::string method, path;
    Fields fields;
    bool refused;
  } cases[] = {
      {"POST", "/login", {}, false},  // curl, scripts
      {"POST", "/login", {{"Origin", "http://evil.example"}}, true},
      {"POST", "/login", {{"Origin", "null"}}, true},
      {"POST", "/login", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", "/login", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      // Another port of this host, or another name for it, is a stranger.
      {"POST", "/login", {{"Origin", "http://127.0.0.1:8090"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", "/login", {{"Origin", "http://localhost:8090"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", "/login", {{"Origin", "http://paste.lan:8091"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"POST", "/login", {{"Origin", "https://paste.lan:8091"}}, true},
      {"POST", "/login", {{"Origin", "https://paste.example.org"}}, false},
      {"POST", "/login", {{"Origin", "https://friend.example"}}, false},
      {"POST", "/login", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"GET", "/tile/ipfs/pin/bafkreia", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"GET", "/tile/ipfs/start", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"GET", "/tile/ipfs/start", {{"Sec-Fetch-Site", "none"}}, false},  // typed into the address bar
      {"GET", "/tile/ipfs/pin/bafkreia", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"GET", "/paste/x", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"OPTIONS", "/login", {{"Origin", "http://evil.example"}}, false},
      {"POST", "/login", {{"Origin", "http://paste.lan:8090"}}, false},  // the vetted Host's own page
      {"POST", "/login", {{"Origin", "http://Paste.LAN:8090"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      // The own origin with a browser that says the page was another.
      {"POST", "/login", {{"Origin", "http://paste.lan:8090"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", "/login", {{"Origin", "http://paste.lan:8090"}, {"Sec-Fetch-Site", "same-site"}}, true},
  };
  for (const auto& c : cases) {
    qy::http::Request req;
    req.method = c.method;
    req.set_target(c.path);
    // The Host is fixed at paste.lan:8090 and marked as vetted, which is what the own-page rows
    // rely on. The port is part of the match, so paste.lan:8091 is refused.
    req.host_vetted = true;
    req.headers.add("Host", "paste.lan:8090");
    for (const auto& [k, v] : c.fields) req.headers.add(k, v);
    // An empty result lets the request go on; otherwise it holds the response to send.
    auto r = rule(req);
    // Rows without fields would read past the end of the vector without the empty() test.
    EXPECT_EQ(r.has_value(), c.refused) << c.method << " " << c.path << " " << (c.fields.empty() ? "" : c.fields[0].second);
    if (r) {
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, "cross-site request refused");
    }
  }
}

// Bound to a LAN address with no names listed, the Host check is off: the
// page under the name the browser used is still the server's own.
TEST(CrossSiteRule, OwnPageWhileTheHostCheckIsOff) {
  const cs::Rule rule{qy::http::CrossOrigin()};
  struct Case {
    std::string host, origin;
    bool refused;
  } cases[] = {
      {"192.168.1.5:8090", "http://192.168.1.5:8090", false},
      {"Paste.LAN:8090", "http://paste.lan:8090", false},
      {"Paste.LAN:8090", "https://paste.lan:8090", false},  // through a proxy under that name
      {"192.168.1.5:8090", "https://192.168.1.5:8090", true},  // an address: plain http only
      {"paste.lan", "http://paste.lan:80", false},
      {"192.168.1.5:8090", "http://192.168.1.5:9999", true},
      {"192.168.1.5:8090", "http://evil.example", true},
      {"", "http://evil.example", true},
  };
  for (const auto& c : cases) {
    qy::http::Request req;
    req.method = "POST";
    req.set_target("/paste-form");
    // The row with an empty host sends no Host header at all, and a foreign Origin must still be
    // refused.
    if (!c.host.empty()) req.headers.add("Host", c.host);
    req.headers.add("Origin", c.origin);
    EXPECT_EQ(rule(req).has_value(), c.refused) << c.host << " " << c.origin;
  }
}

}  // namespace
