// The tile service card against a scripted tile service on loopback.
#include "server/cards_data/dazu.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/cards_data/composition.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"
#include "server/cards_data/tests/plugin_call.hpp"

namespace {

namespace dazu = quillory::plugins::dazu;
using qy::testing::ScriptPeer;
using namespace std::chrono_literals;

// Builds a fresh plugin for one call, so no plugin object is carried from one call to the next.
// The default content is text the detector accepts, which is why run("detect") below gets a card
// back.
nlohmann::json run(const std::string& action, const std::string& content = "tessoran") {
  auto plugin = dazu::make_plugin();
  return quillory::testing::call_plugin(*plugin, {{"action", action}}, content);
}

// Points the card at a test port for one scope. The destructor puts back the built-in port and not
// the previous value, so two of these must not be nested. Declare it after the peer, so the port
// is restored before the peer goes away.
struct PortOf {
  explicit PortOf(std::uint16_t p) { dazu::set_service_port(p); }
  ~PortOf() { dazu::set_service_port(dazu::kTileServicePort); }
};

TEST(DazuCard, Detector) {
  EXPECT_TRUE(dazu::is_dazu("runs on mytessorans"));
  EXPECT_TRUE(dazu::is_dazu("[[dazu]]"));
  EXPECT_TRUE(dazu::is_dazu("a dazu-tile here"));
  EXPECT_FALSE(dazu::is_dazu("Tessoran"));
  // Comparing the whole object also proves that a miss carries no tile_html.
  EXPECT_EQ(run("detect", "plain"), nlohmann::json({{"is_dazu", "false"}}));
  // "detect" reads the paste's text, not the stored header.
  EXPECT_EQ(run("detect", "--- p1 ---\nTitle: tessoran notes\n\nplain words\n"), nlohmann::json({{"is_dazu", "false"}}));
  // An ok answer with an empty output shows nothing after "✅ OK".
  EXPECT_NE(run("detect")["tile_html"].get<std::string>().find("'\u2705 OK\\n'+(d.output||\"\")"), std::string::npos);
  // The "p1" in the element id is the paste id; it comes from call_plugin, since run() passes
  // none.
  auto hit = run("detect");
  EXPECT_NE(hit["tile_html"].get<std::string>().find("id=\"dazu-output-p1\""), std::string::npos);
  EXPECT_NE(hit["tile_html"].get<std::string>().find("class=\"dazu-btn\""), std::string::npos);
  // Action names are matched with their case: "health" is an action and "Health" is not.
  EXPECT_EQ(run("Health"), nlohmann::json({{"status", "error"}, {"error", "unknown action: Health"}}));
}

TEST(DazuCard, AnswersOfTheTileService) {
  // 3999 one-byte letters, a three-byte euro sign, then 1000 more letters. The expected output
  // ends with the euro sign, so the cut falls after 4000 characters (4002 bytes). A cut at 4000
  // bytes would split the sign.
  const std::string euro5000 = [] {
    std::string s(3999, 'a');
    return s + "\xE2\x82\xAC" + std::string(1000, 'b');
  }();
  struct Case {
    std::string action, answer, status, output;
  };
  // The message shows the built-in address even though the peer listens on another port; PortOf
  // changes only where the call connects.
  const std::string unreachable = "❌ dazu tessoran unreachable at 127.0.0.1:8870";
  // Both 200 and 204 count as ok, while 404 is an error. A space before the colon keeps
  // Transfer-Encoding from being recognised, so the chunk framing stays in the output. With two
  // Content-Length headers the first one counts: 2 turns "okay!" into "ok".
  const std::vector<Case> cases = {
      {"health", "HTTP/1.0 204 No Content\r\n\r\n", "ok", ""},
      {"manifest", qy::testing::http_answer(200, "[\"t\"]"), "ok", "[\"t\"]"},
      {"status", "HTTP/1.0 200 OK\r\n\r\n" + euro5000, "ok", std::string(3999, 'a') + "\xE2\x82\xAC"},
      {"health", "HTTP/1.0 200 OK\n\nx", "error", unreachable + "/health: no header terminator in reply from tessoran"},
      {"health", "HTTP/1.1 abc OK\r\n\r\n", "error", unreachable + "/health: malformed status line from tessoran"},
      {"health", "HTTP/1.1\r\n\r\n", "error", unreachable + "/health: malformed status line from tessoran"},
      {"health", qy::testing::http_answer(404, "nope"), "error", unreachable + "/health: HTTP 404 from tessoran/health"},
      // A chunked answer is decoded; a cut one is an error, not a shorter body.
      {"status", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok", "ok"},
      {"status", "HTTP/1.0 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok",
       "2\r\nok\r\n0\r\n\r\n"},
      {"status", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nokay!", "ok", "ok"},
      {"status", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nok", "error",
       unreachable + "/status.json: read: connection closed before the answer ended"},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(ScriptPeer::Script{{{c.answer}}});
    PortOf port(peer.port());
    EXPECT_EQ(run(c.action), nlohmann::json({{"status", c.status}, {"output", c.output}})) << c.answer;
  }
  ScriptPeer peer(ScriptPeer::Script{{{qy::testing::http_answer(200, "up")}}});
  PortOf port(peer.port());
  run("health");
  // The request is compared byte for byte, including header order. The Host header carries no
  // port.
  EXPECT_EQ(peer.last_request(),
            "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: quillory-dazu-tile\r\nAccept: */*\r\nConnection: "
            "close\r\n\r\n");
}

TEST(DazuCard, DownTrickleAndOversize) {
  {
    // Nothing listens here, so the connect itself fails. Only the inner part of the message shows
    // the port really tried.
    qy::testing::ClosedPort closed;
    PortOf port(closed.port());
    EXPECT_EQ(run("health")["output"],
              "❌ dazu tessoran unreachable at 127.0.0.1:8870/health: connect 127.0.0.1:" + std::to_string(closed.port()) +
                  ": Connection refused (os error 111)");
  }
  {
    // The bytes come 20 ms apart for about 4 seconds in all. A limit on each single read would not
    // trip here; only a deadline over the whole answer does.
    std::vector<ScriptPeer::Step> drip{{"HTTP/1.0 200 OK\r\n"}};
    for (int i = 0; i < 200; ++i) drip.push_back({"x", 20ms});
    ScriptPeer peer(ScriptPeer::Script{drip});
    PortOf port(peer.port());
    // The deadline is shared state, so it is put back straight after the call, before any check.
    quillory::plugins::composition::set_call_deadline(300ms);
    auto out = run("status");
    quillory::plugins::composition::set_call_deadline(quillory::plugins::composition::kCallDeadline);
    EXPECT_EQ(out["output"], "❌ dazu tessoran unreachable at 127.0.0.1:8870/status.json: read: no complete answer "
                             "within the deadline of 300 ms");
  }
  {
    // The body alone is 16 * 1048576 = 16777216 bytes, exactly the limit. The 19 bytes of status
    // line and blank line take the reply over it.
    ScriptPeer peer(ScriptPeer::Script{{{"HTTP/1.0 200 OK\r\n\r\n" + std::string(16u << 20, 'z')}}});
    PortOf port(peer.port());
    EXPECT_EQ(run("manifest")["output"],
              "❌ dazu tessoran unreachable at 127.0.0.1:8870/api/tiles: reply larger than 16777216 bytes");
  }
}

}  // namespace
