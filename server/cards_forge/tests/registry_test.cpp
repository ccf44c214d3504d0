// The registry client: answer parsing on canned bytes, address rules, the
// index path and version order, the publish body, and whole exchanges with
// a raw peer (the request head, framed reads, early close, the deadline).
#include <gtest/gtest.h>

#include <chrono>

#include "server/cards_forge/registry.hpp"
#include "tests/support/registry_standin.hpp"
#include "tests/support/support.hpp"

namespace {

namespace g = quillory::plugins::git2pelmor;
using namespace std::chrono_literals;

// Checks the registry client from the inside out: first its pure functions on fixed input, then
// whole calls against a peer that plays back scripted bytes. Answers and errors are both flattened
// to one string here, so a table can hold either outcome: status, a space and the body, or "error:
// " and the message. pelmor_call learns its address from PELMOR_URL, so a test starts its peer
// first, sets the variable from the peer's port and then calls. The last test uses an index server
// and takes the base address as an argument instead.
std::string shown(const std::expected<g::Answer, std::string>& r) {
  return r ? std::to_string(r->status) + " " + r->body : "error: " + r.error();
}

TEST(RegistryClient, ParseHttpCases) {
  struct Case {
    std::string raw, out;
  };
  // Content-Length cuts a longer body, 3 of "abcdef" giving "abc", but a body shorter than
  // promised passes here; pelmor_call is what reports it. Chunked bodies are stricter: without the
  // closing 0 chunk they fail. Chunk extensions after ";" are dropped, and "gzip, chunked" has its
  // chunks joined but is not unpacked.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", "404 "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "200 abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef", "200 abcdef"},
      {"HTTP/1.1 200 OK\r\ncontent-length: +2\r\n\r\nabc", "200 ab"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n",
       "200 wikipedia"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5;ext=1\r\npedia\r\n",
       "error: chunked body: no size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "200 ok"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok", "error: chunked body: bad size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nok\r\n", "error: chunked body: truncated chunk"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "error: no header terminator in the registry's answer"},
      {"", "error: no header terminator in the registry's answer"},
      {"HTTP/1.1\r\n\r\n", "error: bad status line \"HTTP/1.1\""},
      {"HTTP/1.1 70000 Big\r\n\r\n", "error: bad status line \"HTTP/1.1 70000 Big\""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(g::parse_http(c.raw)), c.out) << c.raw;
}

TEST(RegistryClient, AddressRules) {
  struct Case {
    std::string url, out;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000", "127.0.0.1 4000"},
      {"  http://127.0.0.1/ ", "127.0.0.1 80"},
      {"http://127.0.0.1:4000/registry/", "127.0.0.1 4000"},
      {"http://[::1]:4000", "[::1] 4000"},
      {"http://[::1]", "[::1] 80"},
      {"http://h:+81", "h 81"},
      {"", "error: PELMOR_URL  is not http:// — this client speaks HTTP/1.1 to a loopback registry only"},
      {"https://127.0.0.1:4000",
       "error: PELMOR_URL https://127.0.0.1:4000 is not http:// — this client speaks HTTP/1.1 to a loopback registry "
       "only"},
      {"HTTP://x", "error: PELMOR_URL HTTP://x is not http:// — this client speaks HTTP/1.1 to a loopback registry only"},
      {"http://h:", "error: PELMOR_URL http://h:: bad port: cannot parse integer from empty string"},
      {"http://h:70000", "error: PELMOR_URL http://h:70000: bad port: number too large to fit in target type"},
      {"http://h:-1", "error: PELMOR_URL http://h:-1: bad port: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto l = g::locate(c.url);
    EXPECT_EQ(l ? l->host + " " + std::to_string(l->port) : "error: " + l.error(), c.out) << c.url;
  }
}

TEST(RegistryClient, IndexPaths) {
  // Names are lowercased first. Lengths 1 to 3 have layouts of their own, with three-letter names
  // filed under their first letter; from 4 on, the first two pairs of characters become folders,
  // as in ti/le/tiles.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"a", "1/a"},          {"A", "1/a"},
      {"io", "2/io"},    {"abc", "3/a/abc"},    {"Syn", "3/s/syn"},
      {"abcd", "ab/cd/abcd"}, {"tiles", "ti/le/tiles"}, {"My-Crate", "my/-c/my-crate"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(g::index_path_for(name), path) << name;
  // Split points inside a character are cut as bytes, without a crash.
  EXPECT_EQ(g::index_path_for("\xC3\xA9t\xC3\xA9"), "\xC3\xA9/t\xC3/\xC3\xA9t\xC3\xA9");
}

TEST(RegistryClient, VersionOrder) {
  std::vector<std::string> v = {"1.10.0", "1.0.0-rc.1", "1.2.0", "1.0.0", "1.9.1", "1.0.0-beta", "x.1", "0.1"};
  g::sort_versions(v);
  // Keys compare number by number, so 1.10.0 follows 1.9.1. Where one key is the start of another
  // the shorter comes first: 1.0.0 is {1,0,0}, the beta {1,0,0,0} and rc.1 {1,0,0,0,1}. "x.1" and
  // "0.1" both read as {0,1} and stay in input order.
  EXPECT_EQ(v, (std::vector<std::string>{"x.1", "0.1", "1.0.0", "1.0.0-beta", "1.0.0-rc.1", "1.2.0", "1.9.1", "1.10.0"}));
  EXPECT_EQ(g::version_key("1.0.0-rc.1"), (std::vector<std::uint64_t>{1, 0, 0, 0, 1}));
  // "+" cuts too; empty, non-numeric and too large pieces are 0.
  EXPECT_EQ(g::version_key("+2..99999999999999999999"), (std::vector<std::uint64_t>{0, 2, 0, 0}));
  // Equal keys keep their order.
  std::vector<std::string> ties = {"1.0.x", "1.0.0", "1.0"};
  g::sort_versions(ties);
  // "1.0" moves to the front because its key {1,0} is shorter; the other two both read as {1,0,0}.
  EXPECT_EQ(ties, (std::vector<std::string>{"1.0", "1.0.x", "1.0.0"}));
}

TEST(RegistryClient, IndexVersionsSkipWhatDoesNotRead) {
  // Two of the seven lines count. The blank line, the text that is not JSON, the numeric vers and
  // the array are passed over without an error, while a yanked version is kept. Blanks around a
  // line and a missing final line break do no harm.
  EXPECT_EQ(g::index_versions("{\"vers\":\"0.1.0\"}\r\n  \nnot json\n{\"vers\":5}\n[1]\n {\"vers\":\"0.2.0\",\"yanked\":true} "),
            (std::vector<std::string>{"0.1.0", "0.2.0"}));
}

TEST(RegistryClient, PublishBodyLayout) {
  // The backslash is part of the expected JSON: the argument p"1 holds a bare quote that has to be
  // escaped. The comparison is on text, so key order and spacing count too.
  const std::string meta =
      R"({"authors":["quillory"],"badges":{},"categories":[],"deps":[],"description":"Pasted to the Jolv pastebin as p\"1",)"
      R"("documentation":null,"features":{},"homepage":null,"keywords":["pastebin","jolv"],"license":"MIT",)"
      R"("license_file":null,"links":null,"name":"demo","readme":null,"readme_file":null,"repository":null,"vers":"0.2.0"})";
  EXPECT_EQ(g::publish_metadata("demo", "0.2.0", "p\"1"), meta);
  std::string body = g::publish_body("demo", "0.2.0", "p\"1", "ARCH");
  // The body is a four-byte length, the metadata, another four-byte length and the archive, both
  // lengths with the lowest byte first.
  ASSERT_EQ(body.size(), 4 + meta.size() + 4 + 4);
  // The two low bytes are enough while the metadata stays under 65,536 bytes; a longer text would
  // need the other two as well.
  EXPECT_EQ(static_cast<unsigned char>(body[0]) | static_cast<unsigned char>(body[1]) << 8, static_cast<int>(meta.size()));
  EXPECT_EQ(body.substr(4, meta.size()), meta);
  // The explicit size of 8 is needed because the literal contains zero bytes, at which the plain
  // constructor would stop.
  EXPECT_EQ(body.substr(4 + meta.size(), 8), std::string("\x04\0\0\0ARCH", 8));
}

// Points the client at a peer for as long as the object lives. Declare it after the peer, since it
// needs the peer's port.
struct WithUrl {
  explicit WithUrl(const std::string& url) { env.set("PELMOR_URL", url); }
  qy::testing::ScopedEnv env;
};

TEST(RegistryClient, SendsItsHeadAndStopsAtContentLength) {
  // The peer keeps the connection open: the framed length ends the read.
  qy::testing::RawPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, /*hold_open=*/true);
  // The path in the address must not leak into the request: the request line expected below has
  // only the path given to pelmor_call.
  WithUrl url(peer.url() + "/ignored/");
  auto started = std::chrono::steady_clock::now();
  auto r = g::pelmor_call("GET", "/cargo/index/ti/le/tiles", "", "");
  EXPECT_EQ(shown(r), "200 hello");
  // A client that waited for the connection to close would hang on this peer, so the time bound is
  // part of the check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string host = "127.0.0.1:" + std::to_string(peer.port());
  // The head is compared byte for byte, so header order matters. An empty content type sends no
  // Content-Type line, but Content-Length: 0 is still sent.
  EXPECT_EQ(reqs[0], "GET /cargo/index/ti/le/tiles HTTP/1.1\r\nHost: " + host +
                         "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

  qy::testing::RawPeer put_peer({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  WithUrl put_url(put_peer.url());
  auto put = g::pelmor_call("PUT", "/cargo/api/v1/crates/new", "application/octet-stream", "xyz");
  EXPECT_EQ(shown(put), "200 ok");
  reqs = put_peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  host = "127.0.0.1:" + std::to_string(put_peer.port());
  EXPECT_EQ(reqs[0], "PUT /cargo/api/v1/crates/new HTTP/1.1\r\nHost: " + host +
                         "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\nContent-Length: 3\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nxyz");
}

TEST(RegistryClient, AnIpv6LiteralKeepsItsBracketsInHost) {
  qy::testing::RawPeer peer({{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}}, false, /*ipv6=*/true);
  // Hosts without an IPv6 loopback skip the test instead of failing it.
  if (!peer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  WithUrl url(peer.url());
  EXPECT_EQ(shown(g::pelmor_call("GET", "/api/ui/dashboard", "", "")), "204 ");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_NE(peer.requests()[0].find("\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n"), std::string::npos)
      << peer.requests()[0];
}

TEST(RegistryClient, StopsAtTheFinalChunk) {
  // The answer arrives in two parts 30 ms apart, and the connection then stays open. The client
  // has to wait past the first chunk and still stop at the 0 chunk without seeing a close.
  qy::testing::RawPeer peer({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
                             {"2\r\nde\r\n0\r\n\r\n", 30ms}},
                            /*hold_open=*/true);
  WithUrl url(peer.url());
  EXPECT_EQ(shown(g::pelmor_call("GET", "/x", "", "")), "200 abcde");
}

TEST(RegistryClient, ShortAnswersAndTheDeadlineFail) {
  // Each script closes early: the first after 3 of 10 promised bytes, the second after a whole
  // chunk but before the closing 0 chunk. Both must fail rather than hand back the part that came.
  const std::vector<std::vector<qy::testing::RawPeer::Step>> cut = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}},
  };
  for (const auto& script : cut) {
    qy::testing::RawPeer peer(script);
    WithUrl url(peer.url());
    EXPECT_EQ(shown(g::pelmor_call("GET", "/x", "", "")),
              "error: reading from 127.0.0.1:" + std::to_string(peer.port()) +
                  ": connection closed before the answer ended")
        << script[0].bytes;
  }
  // An answer without framing ends at close, as it always did.
  qy::testing::RawPeer plain({{"HTTP/1.1 200 OK\r\n\r\nall of it"}});
  WithUrl url(plain.url());
  EXPECT_EQ(shown(g::pelmor_call("GET", "/x", "", "")), "200 all of it");

  // A trickle inside every read time-out stops at the overall deadline.
  std::vector<qy::testing::RawPeer::Step> drip{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}};
  // The full drip would take about 2 s, 100 bytes at 20 ms each. With the deadline at 300 ms, the
  // 1500 ms bound below fails a client that reads it to the end.
  for (int i = 0; i < 100; ++i) drip.push_back({"x", 20ms});
  qy::testing::RawPeer slow(drip);
  WithUrl slow_url(slow.url());
  auto started = std::chrono::steady_clock::now();
  auto r = g::pelmor_call("GET", "/x", "", "", std::chrono::steady_clock::now() + 300ms);
  EXPECT_EQ(shown(r), "error: reading from 127.0.0.1:" + std::to_string(slow.port()) + ": timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(RegistryClient, ConnectFailures) {
  qy::testing::ClosedPort closed;
  WithUrl url("http://127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(shown(g::pelmor_call("GET", "/x", "", "")),
            "error: cannot connect to pelmor at 127.0.0.1:" + std::to_string(closed.port()));
  qy::testing::ScopedEnv env;
  // This replaces the address set above. The locate error comes back unchanged, with no connection
  // message around it.
  env.set("PELMOR_URL", "https://127.0.0.1:1");
  EXPECT_EQ(shown(g::pelmor_call("GET", "/x", "", "")),
            "error: PELMOR_URL https://127.0.0.1:1 is not http:// — this client speaks HTTP/1.1 to a loopback "
            "registry only");
}

TEST(RegistryClient, DefaultAddress) {
  qy::testing::ScopedEnv env;
  env.unset("PELMOR_URL");
  EXPECT_EQ(g::pelmor_url(), "http://127.0.0.1:4000");
  env.set("PELMOR_URL", "");
  EXPECT_EQ(g::pelmor_url(), "");
}

TEST(RegistryClient, LookupIndexSortsAndDropsRepeats) {
  qy::testing::RegistryStandIn reg;
  // The versions are listed newest first with 1.9.0 twice, so both the sorting and the dropping of
  // repeats show in the result.
  reg.set_index("ti/le/tiles", "{\"vers\":\"1.10.0\"}\n{\"vers\":\"1.9.0\"}\n{\"vers\":\"1.9.0\"}\n");
  qy::http::Client client;
  // Slashes at the end of the base are dropped before the path is added, and "Tiles" is looked up
  // in lower case.
  auto r = g::lookup_index(client, reg.base_url() + "//", "Tiles");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, reg.base_url() + "/cargo/index/ti/le/tiles");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->versions, (std::vector<std::string>{"1.9.0", "1.10.0"}));
  auto missing = g::lookup_index(client, reg.base_url(), "nope");
  // An unknown crate is a successful lookup with status 404 and no versions, so callers have to
  // look at the status and not just at whether a result came back.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->versions.empty());
}

}  // namespace
