// The shared-memory store card against a scripted store on loopback.
#include "server/cards_data/shmem.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"
#include "server/cards_data/tests/plugin_call.hpp"

namespace {

namespace shmem = quillory::plugins::shmem;
using qy::testing::ScriptPeer;

nlohmann::json run(std::map<std::string, std::string> params, const std::string& content = "shmem") {
  auto plugin = shmem::make_plugin();
  return quillory::testing::call_plugin(*plugin, std::move(params), content);
}

const std::string kBlocks =
    R"([{"cid":"bafy0123456789abcdefXYZ","path":"task-run/a","description":"first run","size":10},)"
    R"({"cid":"c2","path":"task-run/b","description":")" + std::string(100, 'd') + R"(","size":20},)"
    R"(["c3","task/x","other",30],{"cid":"c4","path":"notes","description":"n","size":4,"extra":true}])";

TEST(ShmemCard, DetectorAndAddress) {
  EXPECT_TRUE(shmem::is_shmem("a CARd"));
  // "detect" reads the paste's text, not the stored header.
  EXPECT_EQ(run({{"action", "detect"}}, "--- p1 ---\nTitle: shmem notes\nKeywords: CAR\n\nplain words\n"),
            nlohmann::json({{"is_shmem", "false"}}));
  EXPECT_FALSE(shmem::is_shmem("Shmem"));
  qy::testing::ScopedEnv env;
  struct Case {
    const char* value;
    std::string host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"localhost:9000", "localhost", 9000}, Case{"localhost", "127.0.0.1", 8153},
                        Case{"localhost:99999", "localhost", 8153}, Case{"localhost:", "localhost", 8153},
                        Case{nullptr, "127.0.0.1", 8153}}) {
    if (c.value) env.set("JOLV_SHMEM_HTTP", c.value);
    else env.unset("JOLV_SHMEM_HTTP");
    EXPECT_EQ(shmem::pool_addr(), std::make_pair(c.host, c.port)) << (c.value ? c.value : "unset");
  }
  auto card = run({{"base_path", "/b</script>"}}, "shmem")["tile_html"].get<std::string>();
  EXPECT_NE(card.find("id=\"shmem-output-p1\""), std::string::npos);
  EXPECT_NE(card.find("const base = \"/b"), std::string::npos);
  EXPECT_EQ(card.find("/b</script>"), std::string::npos) << card;
  EXPECT_EQ(run({{"action", "foo"}}), nlohmann::json({{"status", "error"}, {"error", "unknown action: foo"}}));
}

TEST(ShmemCard, ActionsAgainstTheStore) {
  ScriptPeer peer([](const std::string& req) {
    if (req.starts_with("GET /health ")) return ScriptPeer::Script{{{qy::testing::http_answer(200, "  up\n")}}};
    return ScriptPeer::Script{{{qy::testing::http_answer(200, kBlocks)}}};
  });
  qy::testing::ScopedEnv env;
  env.set("JOLV_SHMEM_HTTP", "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(run({{"action", "health"}}), nlohmann::json({{"status", "ok"}, {"output", "✅ Shmem service healthy\nup"}}));
  EXPECT_EQ(peer.last_request(),
            "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: quillory-shmem\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(run({{"action", "list"}}),
            nlohmann::json({{"status", "ok"},
                            {"list", "✅ 4 blocks, 3 top-level prefixes\n  notes/  (1 blocks)\n  task/  (3 blocks)\n"
                                     "  task-run/  (2 blocks)\n"}}));
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(run({{"action", "query"}, {"query", "run"}, {"max", "abc"}})["output"],
            "✅ Query 'run' → 2 of 4 blocks (live from :" + port + ")\n  • task-run/a  [bafy0123456789ab]  10B\n    first "
            "run…\n  • task-run/b  [c2]  20B\n    " + std::string(60, 'd') + "…\n");
  EXPECT_EQ(run({{"action", "query"}, {"max", "0"}})["output"], "✅ Query '*' → 0 of 4 blocks (live from :" + port + ")\n");
}

TEST(ShmemCard, StoreFailures) {
  qy::testing::ScopedEnv env;
  struct Case {
    std::string action, answer, output;
  };
  const std::vector<Case> cases = {
      {"health", qy::testing::http_answer(404, "nope"), "❌ Shmem service unreachable: HTTP 404 from 127.0.0.1:{port}/health: nope"},
      {"list", qy::testing::http_answer(200, R"([{"cid":"c","path":"p","description":"d"}])"),
       "❌ parse error: missing field `size` at line 1 column 41"},
      {"query", qy::testing::http_answer(200, std::string(300, '[')), "❌ parse error: "},
      {"list", "HTTP/1.0 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhel",
       "❌ Shmem list failed: read: connection closed before the answer ended"},
      {"health", "HTTP/1.0 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "✅ Shmem service healthy\nhello"},
      // Not a Transfer-Encoding line (a blank before the colon): the body stays as sent.
      {"health", "HTTP/1.0 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\nup\r\n0\r\n\r\n",
       "✅ Shmem service healthy\n2\r\nup\r\n0"},
      // Trimming works on characters: a last "Å" (C3 85) or "à" (C3 A0) keeps its bytes.
      {"health", qy::testing::http_answer(200, " \u00a0Å\n"), "✅ Shmem service healthy\nÅ"},
      {"health", qy::testing::http_answer(200, "voilà\u3000"), "✅ Shmem service healthy\nvoilà"},
      {"query", "HTTP/1.0 200\n\n[]", "❌ Shmem query failed: no header terminator in reply from 127.0.0.1:{port}/blocks?limit=50000"},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(ScriptPeer::Script{{{c.answer}}});
    env.set("JOLV_SHMEM_HTTP", "127.0.0.1:" + std::to_string(peer.port()));
    std::string want = c.output;
    if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(peer.port()));
    std::string got = run({{"action", c.action}})["output"];
    if (want.ends_with(": ")) EXPECT_TRUE(got.starts_with(want)) << got;
    else EXPECT_EQ(got, want) << c.answer;
  }
  qy::testing::ClosedPort closed;
  env.set("JOLV_SHMEM_HTTP", "127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(run({{"action", "health"}})["output"], "❌ Shmem service unreachable: connect 127.0.0.1:" +
                                                         std::to_string(closed.port()) + ": Connection refused (os error 111)");
}

}  // namespace
