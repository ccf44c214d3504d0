// The lean-ctx card: detector, card, and each action against the tool-server
// stand-in, a scripted block pool and the quarvis stand-in script.
#include "server/cards_data/lean_ctx.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "server/cards_data/quarvis.hpp"
#include "tests/support/quarvis_standin.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"
#include "tests/support/tool_server_standin.hpp"
#include "server/cards_data/tests/plugin_call.hpp"

namespace {

namespace lc = quillory::plugins::lean_ctx;
using qy::testing::ScriptPeer;
using qy::testing::slurp;
using qy::testing::ToolServerStandin;
using namespace std::chrono_literals;
using nlohmann::json;

// Matching is case-sensitive and also works inside longer words: my_ctx_value hits through ctx_,
// while Lean-Ctx, CTX_ and ctx- do not. A looser match would turn one of the two near misses true.
TEST(LeanCtxCard, Detector) {
  struct Case {
    std::string text;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"agent notes for lean-ctx", true}, {"lean_ctx", true},     {"x = my_ctx_value", true},
      {"Lean-Ctx and LEAN_CTX", false},   {"CTX_ and ctx-", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lc::is_lean_ctx(c.text), c.hit) << c.text;
}

// The same id needs two escapes, depending on where it lands. Inside an onclick string the quote
// is written as \x27, because a browser decodes HTML entities before it parses the script, so an
// entity would turn back into a quote and end the string. In the id attributes further down it is
// written as entities.
TEST(LeanCtxCard, CardEscapesTheIdAndBasePath) {
  std::string html = lc::render_lean_ctx_tile_html("a'b<c", "/b</script>");
  EXPECT_TRUE(html.starts_with("<div class=\"lean-ctx-tile\" style=\"background:#1a1a2e;border:1px solid #4cc9f0;"))
      << html;
  EXPECT_NE(html.find("\U0001F9E0 Lean-ctx Context</h3>"), std::string::npos);
  for (std::string b : {"'tools_list')\"", "'call')\"", "'session_status')\"", "'snapshot')\""})
    EXPECT_NE(html.find("onclick=\"runLeanCtx('a\\x27b\\x3cc'," + b), std::string::npos) << b;
  EXPECT_NE(html.find(">\U0001F4CB Tools</button>"), std::string::npos);
  EXPECT_NE(html.find(">\U0001F5C4 Snapshot</button>"), std::string::npos);
  EXPECT_NE(html.find("id=\"lean-ctx-tool-a&#x27;b&lt;c\" placeholder=\"tool, e.g. ctx_tools\""), std::string::npos);
  EXPECT_NE(html.find("id=\"lean-ctx-args-a&#x27;b&lt;c\" placeholder=\"{&quot;action&quot;:&quot;status&quot;}\""),
            std::string::npos);
  EXPECT_NE(html.find("id=\"lean-ctx-path-a&#x27;b&lt;c\" value=\"lean-ctx/status/latest\" title=\"pool path for "
                      "Snapshot; must stay under lean-ctx/status/\""),
            std::string::npos);
  EXPECT_NE(html.find("<pre id=\"lean-ctx-output-a&#x27;b&lt;c\" style=\"display:none;max-height:300px;"),
            std::string::npos);
  // Looks for the closing tag together with the quote and semicolon that would follow an unescaped
  // base literal, so a plain closing tag elsewhere in the card does not trip the check.
  EXPECT_EQ(html.find("</script>\";"), std::string::npos);  // the base cannot end the script
  EXPECT_NE(html.find("fetch(base + '/plugin/lean-ctx/' + encodeURIComponent(id)"), std::string::npos);
}

TEST(LeanCtxCard, ToolResultText) {
  struct Case {
    std::string result, text;
  };
  // Text parts are joined by line feeds, and a part with no type still counts when it has text.
  // Another type leaves a note in its place, the bare 7 leaves nothing, and an empty text between
  // two others keeps its blank line. If no text comes out at all, the whole result is shown as
  // indented JSON, so the user still sees something.
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AA=="},{"type":"text","text":"two"}]})",
       "one[image content omitted]\ntwo"},
      {R"({"content":[{"type":"resource"},{"text":"after"}]})", "[resource content omitted]\nafter"},
      {R"({"content":[{"text":"a"},{"text":""},{"text":"b"},7]})", "a\n\nb"},
      {R"({"content":[],"isError":false})", "{\n  \"content\": [],\n  \"isError\": false\n}"},
      {R"({"content":[{"text":""}],"x":1})", "{\n  \"content\": [\n    {\n      \"text\": \"\"\n    }\n  ],\n  \"x\": 1\n}"},
      {R"("plain")", "\"plain\""},
  };
  for (const auto& c : cases) EXPECT_EQ(lc::tool_result_text(json::parse(c.result)), c.text) << c.result;
}

TEST(LeanCtxCard, ClipCutsOnACharacterBoundary) {
  // The limit counts bytes and the marker is added after the cut, so a clipped text ends up longer
  // than 16384 bytes. A text of exactly 16384 bytes stays as it is.
  const std::string marker = "\n… truncated at 16384 B";
  EXPECT_EQ(lc::clip(std::string(16384, 'a')), std::string(16384, 'a'));
  EXPECT_EQ(lc::clip(std::string(20000, 'a')), std::string(16384, 'a') + marker);
  // "€" takes bytes 16383 to 16385: it goes whole.
  EXPECT_EQ(lc::clip(std::string(16382, 'a') + "€" + "bbb"), std::string(16382, 'a') + marker);
  // One byte earlier the three-byte character ends exactly on the limit (16381 + 3 = 16384), so it
  // stays and only the bbb is cut.
  EXPECT_EQ(lc::clip(std::string(16381, 'a') + "€" + "bbb"), std::string(16381, 'a') + "€" + marker);
}

class LeanCtxActions : public ::testing::Test {
 protected:
  // The plug-in member is built before this runs, so the variables set here take effect only
  // because they are read when an action runs. SnapshotBlockToolFailures relies on the same thing
  // when it changes them between calls.
  void SetUp() override {
    env.set("LEAN_CTX_MCP", server.endpoint());
    env.set("LEAN_CTX_TOKEN", "tok");
    env.set("LETTA_BIN", qy::testing::quarvis_standin());
    env.set("QUARVIS_STANDIN_LOG", log.path().string());
    env.set("QUARVIS_STANDIN_CID", "bafkreidummycid");
    env.unset("QUARVIS_STANDIN_MODE");
    lc::set_pool_port(pool.port());
    // Each tool covers one edge of the listing: a description with a CR LF inside, a tool without
    // a name, and a description of 95 characters, five more than the listing shows.
    server.set_tools(json::parse(R"([{"name":"ctx_read","description":"Read a file\r\nwith caching"},
                                     {"description":""},
                                     {"name":"ctx_long","description":")" +
                                 std::string(95, 'd') + R"("}])"));
  }
  // Without this, a later test in the same process would ask a pool port that has closed, or run
  // under the 300 ms deadline that SnapshotBlockToolFailures leaves behind.
  void TearDown() override {
    lc::set_pool_port(lc::kPoolPort);
    quillory::plugins::quarvis::reset_run_deadline();
  }
  json run(std::map<std::string, std::string> params, const std::string& content = "lean-ctx") {
    return quillory::testing::call_plugin(*plugin, std::move(params), content);
  }
  std::string pool_text() const { return "127.0.0.1:" + std::to_string(pool.port()); }

  qy::testing::ScopedEnv env;
  qy::testing::TempDir log;
  ToolServerStandin server;
  ScriptPeer pool{ScriptPeer::Script{{{qy::testing::http_answer(200, R"({"status":"ok","blocks":3})")}}}};
  std::unique_ptr<quillory::plugin::Plugin> plugin = lc::make_plugin();
};

TEST_F(LeanCtxActions, DetectAndUnknownActions) {
  // With no action given the plug-in runs detection. A hit returns the flag and the card, and a
  // miss returns the flag alone.
  auto out = run({}, "notes on lean_ctx");
  EXPECT_EQ(out["is_lean_ctx"], "true");
  EXPECT_EQ(out["tile_html"], lc::render_lean_ctx_tile_html("p1", ""));
  EXPECT_EQ(out.size(), 2u);
  // The stored header is not the paste's text.
  EXPECT_EQ(run({{"action", "detect"}, {"base_path", "/q"}}, "--- p1 ---\nTitle: t\nKeywords: lean-ctx\n\nplain words\n"),
            json({{"is_lean_ctx", "false"}}));
  EXPECT_EQ(run({{"action", "Tools_list"}}), json({{"error", "unknown action: Tools_list"}, {"status", "error"}}));
  // Neither detection nor an unknown action contacts the tool server. Action names are matched
  // with their case, so Tools_list is unknown.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LeanCtxActions, ToolsList) {
  // The listing keeps only the first line of a description, puts ? for a missing name, and cuts at
  // 90 characters plus an ellipsis. The count in the heading includes the nameless tool.
  EXPECT_EQ(run({{"action", "tools_list"}}),
            json({{"status", "ok"},
                  {"output", "3 tools, from tools/list:\n- ctx_read: Read a file\n- ?: \n- ctx_long: " +
                                 std::string(90, 'd') + "…\n"}}));
  server.set_raw("tools/list", "HTTP/1.1 500 X\r\nContent-Length: 4\r\n\r\ndown");
  EXPECT_EQ(run({{"action", "tools_list"}}),
            json({{"status", "error"}, {"output", "tools/list: HTTP 500 from " + server.endpoint() + "/mcp: down"}}));
}

TEST_F(LeanCtxActions, Call) {
  // The name goes out and comes back with its blanks; empty args are {}.
  EXPECT_EQ(run({{"action", "call"}, {"tool", " ctx_read "}}),
            json({{"tool", " ctx_read "}, {"status", "ok"}, {"output", "called \" ctx_read \" with {}"}}));
  EXPECT_EQ(server.calls().back()["params"], json::parse(R"({"arguments":{},"name":" ctx_read "})"));
  // The arguments may be any JSON value; an array goes through unchanged rather than being refused
  // for not being an object.
  EXPECT_EQ(run({{"action", "call"}, {"tool", "ctx_read"}, {"args", "[1,\"a\"]"}})["output"],
            "called \"ctx_read\" with [1,\"a\"]");

  // Both refusals below must happen before anything is sent, so the request count has to stay the
  // same. A single blank in args is not the same as leaving args out: it is parsed as JSON and
  // fails, whereas missing args become {}.
  const auto sent = server.requests().size();
  EXPECT_EQ(run({{"action", "call"}, {"tool", " \t"}}),
            json({{"status", "error"}, {"output", "call needs a tool name; tools_list shows the ones lean-ctx has"}}));
  EXPECT_EQ(run({{"action", "call"}, {"tool", "x"}, {"args", " "}}),
            json({{"status", "error"}, {"output", "args is not JSON: EOF while parsing a value at line 1 column 1"}}));
  EXPECT_EQ(server.requests().size(), sent);

  // Three kinds of answer: a result flagged as an error, a result whose flag is the string "true",
  // and a JSON-RPC error in place of a result.
  server.set_call([](const json& params) {
    if (params["name"] == "bad") return json::parse(R"({"result":{"content":[{"type":"text","text":"no such file"}],"isError":true}})");
    if (params["name"] == "soft") return json::parse(R"({"result":{"content":[{"type":"text","text":"fine"}],"isError":"true"}})");
    return json::parse(R"({"error":{"code":-32602,"message":"unknown tool"}})");
  });
  EXPECT_EQ(run({{"action", "call"}, {"tool", "bad"}}), json({{"tool", "bad"}, {"status", "error"}, {"output", "no such file"}}));
  // Only the JSON boolean true marks a failure, so the string "true" still gives ok. A failure
  // flagged in the result shows the tool's own text, while the JSON-RPC error below is prefixed
  // with the method and its code.
  EXPECT_EQ(run({{"action", "call"}, {"tool", "soft"}}), json({{"tool", "soft"}, {"status", "ok"}, {"output", "fine"}}));
  EXPECT_EQ(run({{"action", "call"}, {"tool", "zz"}}),
            json({{"tool", "zz"}, {"status", "error"}, {"output", "tools/call: MCP error -32602: unknown tool"}}));
}

TEST_F(LeanCtxActions, SessionStatus) {
  const std::string head = "lean-ctx 2.4.1 (lean-ctx)\nprotocol: 2025-11-25\nendpoint: " + server.endpoint() + "\n";
  EXPECT_EQ(run({{"action", "session_status"}}),
            json({{"status", "ok"}, {"output", head + "tools: 3\nshmem pool: ok at " + pool_text() + " : 3 blocks\n"}}));
  // One status costs exactly two requests, in this order. The tool count comes from tools/list,
  // not from the initialize answer.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "tools/list"}));

  // A failing tools/list and pool still answer "ok".
  server.set_raw("tools/list", "HTTP/1.1 503 X\r\n\r\n");
  qy::testing::ClosedPort closed;
  lc::set_pool_port(closed.port());
  const std::string down = "127.0.0.1:" + std::to_string(closed.port());
  EXPECT_EQ(run({{"action", "session_status"}}),
            json({{"status", "ok"},
                  {"output", head + "tools: unreachable\nshmem pool: unreachable (cannot connect to " + down + ")\n"}}));

  // The two blanks at the end belong to the body: 36 bytes of JSON plus 2 make the announced 38. A
  // name that is not a string reads as ?, just like the missing version and protocol.
  server.set_raw("initialize", "HTTP/1.1 200 X\r\nContent-Length: 38\r\n\r\n{\"result\":{\"serverInfo\":{\"name\":7}}}  ");
  // A negative block count and a missing status each read as ? instead of failing the pool line.
  // The 503 set above for tools/list is still in force, so the tools stay unreachable.
  ScriptPeer odd(ScriptPeer::Script{{{qy::testing::http_answer(200, R"({"blocks":-1})")}}});
  lc::set_pool_port(odd.port());
  EXPECT_EQ(run({{"action", "session_status"}})["output"],
            "lean-ctx ? (?)\nprotocol: ?\nendpoint: " + server.endpoint() +
                "\ntools: unreachable\nshmem pool: ? at 127.0.0.1:" + std::to_string(odd.port()) + " : ? blocks\n");

  // The initialize answer is the one part that status cannot do without: its error fails the whole
  // action.
  server.set_raw("initialize", "HTTP/1.1 200 X\r\nContent-Length: 40\r\n\r\n{\"error\":{\"code\":1,\"message\":\"not now\"}}");
  EXPECT_EQ(run({{"action", "session_status"}}), json({{"status", "error"}, {"output", "initialize: MCP error 1: not now"}}));
}

TEST_F(LeanCtxActions, PoolHealthErrors) {
  struct Case {
    std::string answer, out;
  };
  // The HTTP status is checked before the body, so a 503 with valid JSON is still an error.
  // Nesting is limited: of 129 open brackets the parser stops at column 128. Any valid JSON
  // passes, even an empty array.
  const std::vector<Case> cases = {
      {qy::testing::http_answer(503, "{}"), "HTTP 503"},
      {qy::testing::http_answer(200, "up"), "unparseable /health: expected value at line 1 column 1"},
      {qy::testing::http_answer(200, std::string(129, '[')), "unparseable /health: recursion limit exceeded at line 1 column 128"},
      {qy::testing::http_answer(200, "[]"), "ok: []"},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(ScriptPeer::Script{{{c.answer}}});
    lc::set_pool_port(peer.port());
    auto r = lc::pool_health();
    EXPECT_EQ(r ? "ok: " + r->dump() : r.error(), c.out) << c.answer;
    // The fixture sets LEAN_CTX_TOKEN, yet the request to the pool must not carry it.
    EXPECT_EQ(peer.last_request().find("Authorization"), std::string::npos);
  }
}

TEST_F(LeanCtxActions, SnapshotStoresTheLiveStateThroughTheBlockTool) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto out = run({{"action", "snapshot"}});
  ASSERT_EQ(out["status"], "ok") << out;
  const std::string stored = slurp(log.path() / "stdin");
  EXPECT_EQ(out["output"], "stored " + std::to_string(stored.size()) +
                               " B of live state at lean-ctx/status/latest\nas cid bafkreidummycid\n");
  EXPECT_EQ(slurp(log.path() / "argv"), "--pool\ndata3_sessions\nput\nlean-ctx/status/latest\nlean-ctx plugin snapshot\n");

  // Sorted keys, two-space indentation, the tool server's values as sent.
  auto at = stored.find("\"measured_unix\": ");
  ASSERT_NE(at, std::string::npos) << stored;
  auto end = stored.find(',', at);
  // 17 is the length of the quoted key with its colon and blank. The number between there and the
  // comma changes with each run, so it is checked against the clock and then replaced by N, which
  // lets the rest be compared byte for byte.
  const long long measured = std::stoll(stored.substr(at + 17, end - at - 17));
  EXPECT_GE(measured, before);
  EXPECT_LE(measured, before + 60);
  const std::string doc = stored.substr(0, at + 17) + "N" + stored.substr(end);
  EXPECT_EQ(doc, "{\n  \"mcp\": {\n    \"capabilities\": {\n      \"tools\": {}\n    },\n    \"protocolVersion\": "
                 "\"2025-11-25\",\n    \"serverInfo\": {\n      \"name\": \"lean-ctx\",\n      \"version\": \"2.4.1\"\n    "
                 "}\n  },\n  \"measured_unix\": N,\n  \"plugin\": {\n    \"name\": \"lean-ctx\",\n    \"version\": "
                 "\"0.3.0\"\n  },\n  \"shmem\": {\n    \"endpoint\": \"" + pool_text() + "\",\n    \"health\": {\n      "
                 "\"blocks\": 3,\n      \"status\": \"ok\"\n    }\n  },\n  \"tools\": [\n    {\n      \"description\": "
                 "\"Read a file\\r\\nwith caching\",\n      \"name\": \"ctx_read\"\n    },\n    {\n      \"description\": "
                 "\"\"\n    },\n    {\n      \"description\": \"" + std::string(95, 'd') + "\",\n      \"name\": "
                 "\"ctx_long\"\n    }\n  ]\n}");
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"initialize", "tools/list"}));
}

TEST_F(LeanCtxActions, SnapshotPathsAndAPoolThatIsDown) {
  struct Case {
    std::string path, out;
  };
  // The prefix needs its final slash, and two dots in a row are refused anywhere, even inside a
  // name such as a..b. Outer blanks are trimmed first, which is why the last message shows the
  // path without them.
  const std::vector<Case> refused = {
      {"lean-ctx/status", "snapshot path must be under lean-ctx/status/, not lean-ctx/status"},
      {"lean-ctx/status/../keys", "snapshot path must be under lean-ctx/status/, not lean-ctx/status/../keys"},
      {"lean-ctx/status/a..b", "snapshot path must be under lean-ctx/status/, not lean-ctx/status/a..b"},
      {" other/x ", "snapshot path must be under lean-ctx/status/, not other/x"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(run({{"action", "snapshot"}, {"path", c.path}}), json({{"status", "error"}, {"output", c.out}})) << c.path;
  // The path is checked before any request is made and before the block tool is started.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(log.path() / "argv"));

  qy::testing::ClosedPort closed;
  lc::set_pool_port(closed.port());
  auto out = run({{"action", "snapshot"}, {"path", "  lean-ctx/status/run 7 \n"}});
  ASSERT_EQ(out["status"], "ok") << out;
  EXPECT_NE(out["output"].get<std::string>().find(" B of live state at lean-ctx/status/run 7\n"), std::string::npos);
  auto doc = json::parse(slurp(log.path() / "stdin"));
  // A pool that is down does not stop the snapshot; its error is stored where the health answer
  // would be. The blank inside the path survives, since only the ends are trimmed.
  EXPECT_EQ(doc["shmem"], json({{"endpoint", "127.0.0.1:" + std::to_string(closed.port())},
                                {"health", {{"error", "cannot connect to 127.0.0.1:" + std::to_string(closed.port())}}}}));
  EXPECT_EQ(slurp(log.path() / "argv"), "--pool\ndata3_sessions\nput\nlean-ctx/status/run 7\nlean-ctx plugin snapshot\n");

  // A failing tools/list stops it before anything is stored.
  std::filesystem::remove(log.path() / "argv");
  server.set_raw("tools/list", "HTTP/1.1 404 X\r\n\r\n");
  EXPECT_EQ(run({{"action", "snapshot"}}),
            json({{"status", "error"}, {"output", "tools/list: HTTP 404 from " + server.endpoint() + "/mcp: "}}));
  EXPECT_FALSE(std::filesystem::exists(log.path() / "argv"));
}

TEST_F(LeanCtxActions, SnapshotBlockToolFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string out;
  };
  const std::string missing = (log.path() / "no-such-quarvis").string();
  // The tool's error text is trimmed and cut at 300 characters, and its exit status and a signal
  // are worded differently. A reply of blanks counts as no cid even though the tool succeeded. The
  // size limit, 16777216, is 16 times 1024 times 1024 bytes.
  const std::vector<Case> cases = {
      {{{"LETTA_BIN", missing}}, "cannot run " + missing + ": No such file or directory (os error 2)"},
      {{{"QUARVIS_STANDIN_MODE", "fail"}, {"QUARVIS_STANDIN_STDERR", "  pool full \n"}}, "pool put failed (exit status 3): pool full"},
      {{{"QUARVIS_STANDIN_MODE", "fail"}, {"QUARVIS_STANDIN_STDERR", std::string(301, 'e')}},
       "pool put failed (exit status 3): " + std::string(300, 'e') + "…"},
      {{{"QUARVIS_STANDIN_MODE", "kill"}}, "pool put failed (signal 9 (Killed)): "},
      {{{"QUARVIS_STANDIN_CID", " \n"}}, "pool put printed no cid"},
      {{{"QUARVIS_STANDIN_MODE", "flood"}}, "reply larger than 16777216 bytes"},
      {{{"QUARVIS_STANDIN_MODE", "sleep"}, {"QUARVIS_STANDIN_SLEEP", "5"}}, "quarvis timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    // Only the sleeping tool meets a short deadline: a flood takes its time under load.
    quillory::plugins::quarvis::set_run_deadline(c.env.contains("QUARVIS_STANDIN_SLEEP") ? 300ms
                                                                                          : quillory::plugins::quarvis::kRunDeadline);
    // Declared inside the loop so that each case's variables are undone before the next. The blank
    // cid case sets no mode, and a kill left over from the case before it would give the wrong
    // message.
    qy::testing::ScopedEnv local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    EXPECT_EQ(run({{"action", "snapshot"}}), json({{"status", "error"}, {"output", c.out}})) << c.out;
  }
}

}  // namespace
