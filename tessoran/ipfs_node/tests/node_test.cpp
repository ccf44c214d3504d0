// The IPFS node measurement against a scripted node on loopback, and the
// pure pieces: number reading, JSON lines, sizes, the document and the page.
#include <gtest/gtest.h>

#include <map>

#include "tessoran/ipfs_node/node.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
using qy::testing::ClosedPort;
using qy::testing::http_answer;
using qy::testing::ScriptPeer;
namespace node = tessoran::ipfs_node;
using Answers = std::map<std::string, std::string>;

// Answers each RPC path from a table (raw HTTP answers); others get 404.
class NodeStandin {
 public:
  // The handler captures the table by value, because it is called while the peer is serving, after
  // the constructor's parameter has gone.
  explicit NodeStandin(std::map<std::string, std::string> answers)
      : peer_(ScriptPeer::Answer([answers](const std::string& request) {
          const auto sp = request.find(' ');
          // Cuts out the text between the first two spaces. "POST /api/v0/id HTTP/1.1" gives
          // "/api/v0/id", and a query stays part of the key, which is why the pin rows include
          // "?type=recursive".
          const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
          auto it = answers.find(target);
          return qy::testing::PeerScript{{{it == answers.end() ? http_answer(404, "no") : it->second}}};
        })) {}
  // Only the API port is served. Gateway and swarm use closed ports, so every measurement through
  // this address should report them as down.
  node::NodeAddress address() const { return {"127.0.0.1", peer_.port(), gateway_.port(), swarm_.port()}; }
  std::string base() const { return peer_.base(); }
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    // The API port's probe connects without a request.
    for (const auto& r : peer_.requests())
      if (!r.empty()) out.push_back(r.substr(0, r.find("\r\n")));
    return out;
  }

 private:
  ScriptPeer peer_;
  ClosedPort gateway_, swarm_;
};

std::string ok(const std::string& body) { return http_answer(200, body); }

const std::string kVersion = ok(R"({"Version":"0.29.0","Repo":"16"})");

// The document without the probe times, which vary.
json without_millis(json doc) {
  for (auto& p : doc["ports"]) p.erase("millis");
  return doc;
}

TEST(IpfsNode, MeasuresTheScriptedNode) {
  // Each case gives raw answers, the members expected to be set, and pieces of HTML that must or
  // must not occur. That checks snapshot and fragment against one and the same measurement.
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    json want;  // members beside "ports"
    std::vector<std::string> in_page;
    std::vector<std::string> not_in_page;
  };
  const json nulls = {{"apiError", nullptr}, {"numObjects", nullptr},   {"peerId", nullptr},
                      {"peers", nullptr},    {"pinnedRecursive", nullptr}, {"repoSize", nullptr},
                      {"repoVersion", nullptr}, {"storageMax", nullptr}, {"version", nullptr}};
  // Starts from a copy in which every member is null, so a case names only what it expects to be
  // read and any other value that appears is a failure.
  auto with = [&](json changes) {
    json j = nulls;
    j.update(changes);
    return j;
  };
  // The full case mixes number forms: 1536 is a number, the limit is a string, and -1 counts as
  // not read. Its pin answer has an empty "Keys" first, so 0 wins over the later line with one
  // key. In the third case the string "+3000" beats repoSize 1, and a null NumObjects blocks
  // numObjects 5. In the last, the id answer is available but peerId stays null, since the failed
  // version call ends the reads.
  const std::vector<Case> cases = {
      {"full",
       {{"/api/v0/version", kVersion},
        {"/api/v0/id", ok(R"({"ID":"Qm<b>'x"})")},
        {"/api/v0/stats/repo", ok(R"({"RepoSize":1536,"StorageMax":"10737418240","NumObjects":-1})")},
        {"/api/v0/swarm/peers", ok(R"({"Peers":[{},{}]})")},
        {"/api/v0/pin/ls?type=recursive", ok("{\"Keys\":{}}\r\n\n  \nnot json\n{\"Keys\":{\"a\":{}}}\n")}},
       with({{"version", "0.29.0"},
             {"repoVersion", "16"},
             {"peerId", "Qm<b>'x"},
             {"repoSize", 1536},
             {"storageMax", 10737418240ull},
             {"peers", 2},
             {"pinnedRecursive", 0}}),
       {"repo <strong>1.5 KiB of 10.0 GiB</strong> \u00B7 <span style=\"color:#a87\">not read</span> objects \u00B7 2 "
        "peers \u00B7 0 pinned",
        "width:0.0%;", "kubo 0.29.0 \u00B7 repo 16 \u00B7 <code>Qm&lt;b&gt;&#x27;x</code>"},
       {"the API did not answer"}},
      {"nested stats, null peers, no pins",
       {{"/api/v0/version", ok("not json")},
        {"/api/v0/id", http_answer(500, R"({"ID":"x"})")},
        {"/api/v0/stats/repo", ok(R"({"RepoStats":{"repoSize":512}})")},
        {"/api/v0/swarm/peers", ok(R"({"Peers":null})")},
        {"/api/v0/pin/ls?type=recursive", ok(R"({"Keys":[]})")}},
       with({{"repoSize", 512}}),
       {"repo <strong>512 B</strong>", "<code>peer id not read</code>"},
       {"width:"}},
      {"first present name decides, bar capped",
       {{"/api/v0/version", kVersion},
        {"/api/v0/stats/repo", ok(R"({"RepoSize":"+3000","repoSize":1,"StorageMax":1000,"NumObjects":null,"numObjects":5})")}},
       with({{"version", "0.29.0"}, {"repoVersion", "16"}, {"repoSize", 3000}, {"storageMax", 1000}}),
       {"width:100.0%;", "2.9 KiB of 1000 B"},
       {}},
      {"version refused with 500",
       {{"/api/v0/version", http_answer(500, "boom")}, {"/api/v0/id", ok(R"({"ID":"x"})")}},
       with({{"apiError", "POST {base}/api/v0/version: HTTP 500"}}),
       {"the API did not answer: POST {base}/api/v0/version: HTTP 500</p>"},
       {}},
  };
  for (const auto& c : cases) {
    NodeStandin standin(c.answers);
    auto n = node::measure_at(qy::http::Client(), standin.address());
    json want = c.want;
    if (want["apiError"].is_string()) {
      std::string e = want["apiError"];
      e.replace(e.find("{base}"), 6, standin.base());
      want["apiError"] = e;
    }
    want["ports"] = json::array({{{"name", "API"}, {"port", standin.address().api}, {"up", true}},
                                 {{"name", "gateway"}, {"port", standin.address().gateway}, {"up", false}},
                                 {{"name", "swarm"}, {"port", standin.address().swarm}, {"up", false}}});
    // nlohmann compares numbers by value across signed and unsigned storage, so the plain int 1536
    // in the table equals the unsigned value from the node.
    EXPECT_EQ(without_millis(node::snapshot(n)), want) << c.name;
    const std::string page = node::fragment(n);
    for (auto piece : c.in_page) {
      if (auto at = piece.find("{base}"); at != std::string::npos) piece.replace(at, 6, standin.base());
      EXPECT_NE(page.find(piece), std::string::npos) << c.name << ": " << piece;
    }
    for (const auto& piece : c.not_in_page) EXPECT_EQ(page.find(piece), std::string::npos) << c.name << ": " << piece;
  }
}

// The first half shows that failures after the version call do not stop the sequence: the other
// four paths get 404, yet all five requests arrive, in this order.
TEST(IpfsNode, CallsInOrderAndStopsWhenVersionFails) {
  NodeStandin all(Answers{{"/api/v0/version", kVersion}});
  node::measure_at(qy::http::Client(), all.address());
  const std::vector<std::string> five = {
      "POST /api/v0/version HTTP/1.1", "POST /api/v0/id HTTP/1.1", "POST /api/v0/stats/repo HTTP/1.1",
      "POST /api/v0/swarm/peers HTTP/1.1", "POST /api/v0/pin/ls?type=recursive HTTP/1.1"};
  EXPECT_EQ(all.request_lines(), five);

  // An answer declaring more than the cap is a failure, not a truncated read.
  NodeStandin huge(Answers{{"/api/v0/version", "HTTP/1.0 200 X\r\nContent-Length: 16777217\r\n\r\n{}"}});
  // The declared 16777217 bytes are one more than kRpcCap, which is 16 times 1048576, or 16777216.
  auto n = node::measure_at(qy::http::Client(), huge.address());
  ASSERT_TRUE(n.api_error);
  // rfind with position 0 tests for a prefix. What follows the colon is the client's own wording
  // and is left open.
  EXPECT_EQ(n.api_error->rfind("POST " + huge.base() + "/api/v0/version: ", 0), 0u) << *n.api_error;
  // A single request proves that the refused version answer ended the measurement.
  EXPECT_EQ(huge.request_lines(), std::vector<std::string>{five[0]});
}

// With no port listening, the document still has its full shape: every value is null except
// apiError, and the three port entries remain with "up" false.
TEST(IpfsNode, ADownNodeIsNullButPortsAndTheError) {
  ClosedPort api, gw, swarm;
  auto n = node::measure_at(qy::http::Client(), {"127.0.0.1", api.port(), gw.port(), swarm.port()});
  auto doc = node::snapshot(n);
  const std::string url = "http://127.0.0.1:" + std::to_string(api.port()) + "/api/v0/version";
  ASSERT_TRUE(doc["apiError"].is_string());
  EXPECT_EQ(doc["apiError"].get<std::string>().rfind("POST " + url + ": ", 0), 0u);
  for (const char* k : {"numObjects", "peerId", "peers", "pinnedRecursive", "repoSize", "repoVersion", "storageMax",
                        "version"})
    EXPECT_TRUE(doc[k].is_null()) << k;
  ASSERT_EQ(doc["ports"].size(), 3u);
  for (const auto& p : doc["ports"]) EXPECT_FALSE(p["up"].get<bool>());
}

// Built by hand so that the probe times are fixed and the whole page can be compared byte for
// byte.
TEST(IpfsNode, PageOfADownNode) {
  node::Node n;
  // The order is name, millis, port, up. The gateway is up while the API is down, so both colours
  // and both words occur in one page.
  n.ports = {{"API", 0, 5001, false}, {"gateway", 1, 8118, true}, {"swarm", 300, 4501, false}};
  // The apostrophe and the angle brackets check that the error is escaped before it enters the
  // page.
  n.api_error = "POST http://127.0.0.1:5001/api/v0/version: Couldn't connect <x>";
  // Spelled out here instead of shared with the code, so a change to the marker's markup is
  // noticed. It must appear unescaped in all six places below.
  const std::string nr = "<span style=\"color:#a87\">not read</span>";
  const std::string want =
      "<div class=\"ipfs-node\" style=\"background:#111a2e;border:1px solid #65c3ff;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n"
      "<h3 style=\"color:#65c3ff;margin:0 0 10px 0\">\xF0\x9F\x8C\x90 IPFS node \xC2\xB7 dazu-ipfs.service</h3>\n"
      "<table style=\"border-collapse:collapse;font-size:12px\">"
      "<tr><td style=\"padding:2px 8px\">API</td><td style=\"padding:2px 8px\">5001/tcp</td><td style=\"padding:2px "
      "8px;color:#f55\">down</td><td style=\"padding:2px 8px;color:#778\">0 ms</td></tr>"
      "<tr><td style=\"padding:2px 8px\">gateway</td><td style=\"padding:2px 8px\">8118/tcp</td><td style=\"padding:2px "
      "8px;color:#3f6\">up</td><td style=\"padding:2px 8px;color:#778\">1 ms</td></tr>"
      "<tr><td style=\"padding:2px 8px\">swarm</td><td style=\"padding:2px 8px\">4501/tcp</td><td style=\"padding:2px "
      "8px;color:#f55\">down</td><td style=\"padding:2px 8px;color:#778\">300 ms</td></tr></table>\n"
      "<p style=\"color:#f88;margin:4px 0\">the API did not answer: POST http://127.0.0.1:5001/api/v0/version: "
      "Couldn&#x27;t connect &lt;x&gt;</p>\n"
      "<p style=\"margin:8px 0 2px 0;font-size:12px\">repo <strong>" + nr + "</strong> \xC2\xB7 " + nr +
      " objects \xC2\xB7 " + nr + " peers \xC2\xB7 " + nr + " pinned</p>\n"
      "\n"
      "<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">kubo " + nr + " \xC2\xB7 repo " + nr +
      " \xC2\xB7 <code>peer id not read</code></p>\n"
      "<p style=\"font-size:11px;margin:8px 0 0 0\"><a style=\"color:#6cf\" href=\"/ipfs-gw/ipfs/\">gateway /ipfs-gw/</a> "
      "\xC2\xB7 <a style=\"color:#6cf\" href=\"/ipfs-rpc/api/v0/version\">API /ipfs-rpc/</a> \xC2\xB7 <a "
      "style=\"color:#6cf\" href=\"/ipfs/\">block store /ipfs/</a> \xC2\xB7 <a style=\"color:#6cf\" "
      "href=\"/ipfs.json\">json</a></p>\n"
      "</div>";
  // The empty line in the expected text is where the usage bar would stand; without a size and a
  // limit it is an empty string, but its newline remains.
  EXPECT_EQ(node::fragment(n), want);
}

// The values sit on the unit boundaries. 1048575 is just short of 1024 KiB and rounds up to
// "1024.0 KiB" without changing unit, and 2 to the power 60 stays in TiB because no larger unit
// exists.
TEST(IpfsNode, Human) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"},    {1048576, "1.0 MiB"},
      {10737418240ull, "10.0 GiB"}, {1ull << 40, "1.0 TiB"}, {1ull << 60, "1048576.0 TiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(node::human(n), want) << n;
}

// The two long numbers are the largest 64-bit value, accepted even with a plus, and its successor,
// which overflows. Rows with both members show that an unusable "a" hides a good "b", while a
// missing "a" lets "b" count.
TEST(IpfsNode, AsU64) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"a":5})", 5},
      {R"({"a":"+18446744073709551615"})", 18446744073709551615ull},
      {R"({"a":"18446744073709551616"})", std::nullopt},
      {R"({"a":"++1"})", std::nullopt},
      {R"({"a":""})", std::nullopt},
      {R"({"a":" 1"})", std::nullopt},
      {R"({"a":1.5})", std::nullopt},
      {R"({"a":-1,"b":2})", std::nullopt},
      {R"({"a":null,"b":2})", std::nullopt},
      {R"({"a":true})", std::nullopt},
      {R"({"b":7})", 7},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(node::as_u64(json::parse(text), {"a", "b"}), want) << text;
  EXPECT_EQ(node::as_str(json::parse(R"({"a":"x"})"), "a"), "x");
  // as_str does not convert: a number under the requested name is treated as absent.
  EXPECT_EQ(node::as_str(json::parse(R"({"a":1})"), "a"), std::nullopt);
}

}  // namespace
