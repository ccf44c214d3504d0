/*
 * Exercises the HTTP probes against scripted local peers and the interface listing against a fake
 * `ip` program. A peer replies with prepared raw bytes and records what it received, so a test can
 * check both the value a probe returns and the request it sent. The bearer token comes from the
 * environment at the time of each call, so tests that depend on it set or unset it under ScopedEnv
 * first.
 */
#include "marrowcap/engine/probe.hpp"

#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

using namespace marrowcap;
using namespace std::chrono_literals;
using qy::testing::PeerScript;
using qy::testing::ScriptPeer;

namespace {

// The tests send several requests to one such peer and expect the same raw reply each time.
PeerScript answer(std::string raw) { return PeerScript{{{std::move(raw)}}}; }

// The extra header lines must bring their own "\r\n", or be empty. Content-Length is taken from
// the body's bytes, so head(200, "", "{}") announces 2.
std::string head(int status, std::string_view extra, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The value of a header line in a raw request; "" without it.
std::string header_in(const std::string& raw, std::string_view name) {
  // The search runs on a lower-cased copy, so the name must be given in lower case, while the
  // value is cut from the raw text to keep its case. Both have the same length, so offsets carry
  // over. The space after the colon stays in the result, which is why expected values begin with
  // one.
  std::string lower = qy::text::ascii_lower(raw);
  std::string key = "\r\n" + std::string(name) + ":";
  auto at = lower.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  auto end = raw.find("\r\n", start);
  return raw.substr(start, end - start);
}

// The nested braces make an object, not an array: it is sent as {"a":1}.
const nlohmann::json kBody = {{"a", 1}};

}  // namespace

TEST(MarrowcapProbe, StatusesAndBodies) {
  qy::testing::ScopedEnv env;
  // A token in the developer's own environment would otherwise be sent along with these GETs.
  env.unset("LAUNCH_DIALOG_TOKEN");
  // An empty body is valid text but not valid JSON, so the same 204 gives "" from one call and
  // nothing from the other.
  ScriptPeer no_content(answer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(fetch_json(no_content.base(), "/x"), std::nullopt);
  EXPECT_EQ(fetch_text(no_content.base(), "/x"), "");

  // The body is valid JSON on purpose: the GETs must drop it because of the status, while the
  // POSTs report the 401 itself.
  ScriptPeer refused(answer(head(401, "Content-Type: application/json\r\n", R"({"ok":true})")));
  EXPECT_EQ(fetch_json(refused.base(), "/x"), std::nullopt);
  EXPECT_EQ(fetch_text(refused.base(), "/x"), std::nullopt);
  EXPECT_EQ(post_json_status(refused.base(), "/x", kBody, "t"), 401);
  EXPECT_EQ(client_post_status(refused.base(), "/x", kBody), 401);

  // The body is parsed although it is labelled text/plain, so the content type does not decide
  // whether JSON is accepted.
  ScriptPeer good(answer(head(200, "Content-Type: text/plain\r\n", R"({"ok":true,"port":3349})")));
  EXPECT_EQ(fetch_json(good.base(), "/health"), (nlohmann::json{{"ok", true}, {"port", 3349}}));
  ScriptPeer not_json(answer(head(200, "", "<html>")));
  EXPECT_EQ(fetch_json(not_json.base(), "/"), std::nullopt);
  EXPECT_EQ(fetch_text(not_json.base(), "/"), "<html>");

  auto posted = post_json_status_with_body(good.base(), "/api/deploy", kBody, "");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, R"({"ok":true,"port":3349})");
  std::string raw = good.last_request();
  EXPECT_TRUE(raw.starts_with("POST /api/deploy HTTP/1.1\r\n")) << raw;
  EXPECT_EQ(header_in(raw, "content-type"), " application/json");
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"a\":1}")) << raw;

  // With no HTTP answer at all the POST functions return 0, which no real status can be mistaken
  // for. A malformed base URL gives the same result.
  qy::testing::ClosedPort closed;
  std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  EXPECT_EQ(fetch_json(dead, "/health"), std::nullopt);
  EXPECT_EQ(fetch_text(dead, "/"), std::nullopt);
  EXPECT_EQ(post_json_status(dead, "/x", kBody, "t"), 0);
  EXPECT_EQ(client_post_status("not a url", "/x", kBody), 0);
  EXPECT_EQ(fetch_json("not a url", "/x"), std::nullopt);
  // This peer answers 200 to every request that reaches it, so 0 shows that the token was refused
  // before a normal exchange.
  EXPECT_EQ(post_json_status(good.base(), "/x", kBody, "bad\ntoken"), 0);  // a header value not allowed
}

TEST(MarrowcapProbe, BearerOfGetsAndPosts) {
  qy::testing::ScopedEnv env;
  ScriptPeer peer(answer(head(200, "", "{}")));
  struct Case {
    // An unset variable, an empty one and one of only blanks must all send no header; otherwise
    // the blanks around the token are trimmed.
    std::optional<std::string> env_token;
    std::string get_header;  // "" for none
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"   \t ", ""},
      {"tok-123", " Bearer tok-123"},
      {"  tok-123 \n", " Bearer tok-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env_token.value_or("(unset)"));
    if (c.env_token)
      env.set("LAUNCH_DIALOG_TOKEN", *c.env_token);
    else
      env.unset("LAUNCH_DIALOG_TOKEN");
    // These are assertions because a failed request would leave the previous request in
    // last_request(), and the header test would then examine the wrong one.
    ASSERT_TRUE(fetch_json(peer.base(), "/a"));
    EXPECT_EQ(header_in(peer.last_request(), "authorization"), c.get_header);
    ASSERT_TRUE(fetch_text(peer.base(), "/a"));
    EXPECT_EQ(header_in(peer.last_request(), "authorization"), c.get_header);
  }
  // Posts take their token as given; none without one, and never for client_post_status.
  EXPECT_EQ(post_json_status(peer.base(), "/p", kBody, " tok x"), 200);
  // The two spaces are intended: one follows "Bearer" and one belongs to the given token, which is
  // not trimmed as the environment's token is.
  EXPECT_EQ(header_in(peer.last_request(), "authorization"), " Bearer  tok x");
  EXPECT_EQ(post_json_status(peer.base(), "/p", kBody, ""), 200);
  EXPECT_EQ(header_in(peer.last_request(), "authorization"), "");
  // The variable is set again so that the missing headers below show these two functions ignoring
  // it, not merely finding nothing.
  env.set("LAUNCH_DIALOG_TOKEN", "tok-123");
  EXPECT_EQ(client_post_status(peer.base(), "/p", kBody), 200);
  EXPECT_EQ(header_in(peer.last_request(), "authorization"), "");
  ASSERT_TRUE(fetch_json_plain(peer.base() + "/worker/health"));
  EXPECT_EQ(header_in(peer.last_request(), "authorization"), "");
}

TEST(MarrowcapProbe, TextFollowsTheMarkThenTheCharset) {
  // Row one shows that the iso-8859-1 label is read as windows-1252, where byte 80 is the euro
  // sign. In row two the byte order mark overrides the label; otherwise C3 A9 would become two
  // characters. Without a charset, or with an unknown one, the text is read as UTF-8, and the lone
  // E9 becomes U+FFFD. The second body is split into two literals because a hex escape would
  // otherwise swallow the letters "caf".
  struct Case {
    std::string extra;
    std::string body;
    std::string text;
  } cases[] = {
      {"Content-Type: text/plain; charset=iso-8859-1\r\n", "caf\xE9 \x80", "caf\u00e9 \u20ac"},
      {"Content-Type: text/plain; charset=iso-8859-1\r\n", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\u00e9"},
      {"Content-Type: text/html\r\n", "caf\xE9", "caf\uFFFD"},
      {"", "caf\xC3\xA9", "caf\u00e9"},
      {"Content-Type: text/plain; charset=klingon\r\n", "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptPeer peer(answer(head(200, c.extra, c.body)));
    EXPECT_EQ(fetch_text(peer.base(), "/"), c.text);
  }
}

TEST(MarrowcapProbe, RedirectsAreFollowedButTheBearerStaysHome) {
  qy::testing::ScopedEnv env;
  env.set("LAUNCH_DIALOG_TOKEN", "tok-123");
  // The second peer listens on another port and is therefore another origin, although the host is
  // the same.
  ScriptPeer other(answer(head(200, "", R"({"where":"other"})")));
  ScriptPeer home([&](const std::string& req) {
    // The space after the path makes this match the whole path and not just a prefix. Anything
    // else, including the POST below, is sent to the other peer.
    if (req.starts_with("GET /same ")) return answer(head(302, "Location: /final\r\n", ""));
    if (req.starts_with("GET /final ")) return answer(head(200, "", R"({"where":"home"})"));
    return answer(head(302, "Location: " + other.base() + "/landed\r\n", ""));
  });
  EXPECT_EQ(fetch_json(home.base(), "/same"), (nlohmann::json{{"where", "home"}}));
  // The last request is the one for /final, so the token survives a redirect within the same
  // origin.
  EXPECT_EQ(header_in(home.last_request(), "authorization"), " Bearer tok-123");

  EXPECT_EQ(fetch_json(home.base(), "/away"), (nlohmann::json{{"where", "other"}}));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(other.last_request().starts_with("GET /landed ")) << other.last_request();
  EXPECT_EQ(header_in(other.last_request(), "authorization"), "");
  // The result is the status of the final reply, not the 302, and a token passed as an argument is
  // dropped across origins just like the one from the environment.
  EXPECT_EQ(post_json_status(home.base(), "/away", kBody, "tok-123"), 200);
  EXPECT_EQ(header_in(other.last_request(), "authorization"), "");
}

TEST(MarrowcapProbe, SilenceEndsAtTheDeadline) {
  ScriptPeer silent(PeerScript{{}, true});
  // Three silent exchanges of 400 ms take about 1.2 seconds, well under the 5 second bound below;
  // had the limits been ignored, the default of 15 seconds each would exceed it.
  ProbeLimits limits{.connect = 1s, .exchange = 400ms};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_json(silent.base(), "/health", limits), std::nullopt);
  EXPECT_EQ(fetch_text(silent.base(), "/", limits), std::nullopt);
  EXPECT_EQ(post_json_status(silent.base(), "/p", kBody, "t", limits), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ProbeLimits{}.connect, 5s);
  EXPECT_EQ(ProbeLimits{}.exchange, 15s);
  EXPECT_EQ(ProbeLimits{}.max_body, 16u << 20);

  ScriptPeer big(answer(head(200, "", std::string(2000, 'x'))));
  // A body over the limit is rejected whole, not cut short. The limit is inclusive: 2000 bytes
  // pass with max_body 2000.
  EXPECT_EQ(fetch_text(big.base(), "/", {.max_body = 1000}), std::nullopt);
  EXPECT_EQ(fetch_text(big.base(), "/", {.max_body = 2000})->size(), 2000u);
}

TEST(MarrowcapProbe, AddressesOfTheIpTool) {
  const char* out =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
      "    inet 127.0.0.1/8 scope host lo\r\n"
      "       valid_lft forever preferred_lft forever\n"
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
      "    inet 10.1.2.3/24 brd 10.1.2.255 scope global eth0\n"
      "    inet 0.0.0.0/0 scope global dummy\n"
      "3: eth1:\n"
      "\tinet 192.168.7.9/16 scope global eth1\r\n"
      "    inet6 fe80::1/64 scope link\n"
      "    inet 10.1.2.3/24 scope global eth1:0\n"
      "    inetx 1.2.3.4/8\n"
      "    inet 127.5.5.5/8 scope host lo:1\n";
  EXPECT_EQ(engine::parse_ipv4_addrs(out), (std::vector<std::string>{"10.1.2.3", "192.168.7.9", "10.1.2.3"}));
  EXPECT_TRUE(engine::parse_ipv4_addrs("").empty());

  qy::testing::ScopedEnv env;
  qy::testing::FakeBin bin;
  bin.add("ip", qy::testing::FakeProgram().on({"-4", "addr", "show"}, qy::testing::FakeReply().prints(out)));
  // PATH holds only the fake directory, so the host's own `ip` cannot be picked up.
  env.set("PATH", bin.dir().string());
  EXPECT_EQ(engine::external_ipv4_addrs(), (std::vector<std::string>{"10.1.2.3", "192.168.7.9", "10.1.2.3"}));
  EXPECT_EQ(bin.calls("ip").size(), 1u);
  // Not having looked is no "no interfaces": each failure says so.
  qy::testing::FakeBin failing;
  failing.add("ip", qy::testing::FakeProgram().on({"-4", "addr", "show"}, qy::testing::FakeReply().prints("").exits(1)));
  env.set("PATH", failing.dir().string());
  EXPECT_EQ(engine::external_ipv4_addrs().error(), "could not list interfaces: ip ended with exit status 1");
  env.set("PATH", (bin.dir() / "empty").string());
  const auto missing = engine::external_ipv4_addrs();
  // Only the start of the message is compared, because the rest depends on how starting the
  // program failed.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not list interfaces: ")) << missing.error();
}

TEST(MarrowcapProbe, AddrReachable) {
  ScriptPeer open(answer(head(200, "", "")));
  qy::testing::ClosedPort closed;
  struct Case {
    std::string ip;
    std::uint16_t port;
    bool up;
  } cases[] = {
      {"127.0.0.1", open.port(), true},   {"127.0.0.1", closed.port(), false},
      {"localhost", open.port(), false},  {"::1", open.port(), false},
      {"[::1]", closed.port(), false},    {"999.1.1.1", open.port(), false},
      {"", open.port(), false},           {"127.0.0.1:80", open.port(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::addr_reachable(c.ip, c.port, 1500), c.up) << c.ip;
}
