// The card plug-ins' loopback client and the composition card, against a
// scripted peer on loopback.
#include "server/cards_data/composition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/cards_data/cards.hpp"
#include "server/cards_data/lean_ctx.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"
#include "server/cards_data/tests/plugin_call.hpp"

namespace {

namespace comp = quillory::plugins::composition;
using qy::testing::ScriptPeer;
using namespace std::chrono_literals;

TEST(CardClient, ParseBase) {
  struct Case {
    std::string base, out;
  };
  // Flattens either outcome into one string, so a row needs a single expected text. The brackets
  // make an empty prefix visible.
  auto show = [](const std::string& b) {
    auto r = comp::parse_base(b);
    if (!r) return "error: " + r.error();
    return r->host + " " + std::to_string(r->port) + " [" + r->prefix + "]";
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8870/", "127.0.0.1 8870 []"},
      {"http://127.0.0.1:8870/sub//", "127.0.0.1 8870 [/sub]"},
      {"http://localhost", "localhost 80 []"},
      {"http://tile_host.local:+81/a/b", "tile_host.local 81 [/a/b]"},
      {"https://127.0.0.1:8870", "error: compiler url must be http://host:port, got \"https://127.0.0.1:8870\""},
      {"HTTP://x", "error: compiler url must be http://host:port, got \"HTTP://x\""},
      {"http://127.0.0.1:99999", "error: bad port in \"127.0.0.1:99999\": number too large to fit in target type"},
      {"http://127.0.0.1:", "error: bad port in \"127.0.0.1:\": cannot parse integer from empty string"},
      {"http://h:8x/p", "error: bad port in \"h:8x\": invalid digit found in string"},
      {"http://:8870", "error: no host in \"http://:8870\""},
      {"http://[::1]:8870", "error: unexpected characters in host \"[::1]\""},
      {"http://user@h:1", "error: unexpected characters in host \"user@h\""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.base), c.out) << c.base;
}

TEST(CardClient, DecodeChunked) {
  auto show = [](const std::string& b) {
    auto r = comp::decode_chunked(b);
    return r ? *r : "error: " + r.error();
  };
  EXPECT_EQ(show("5\r\nhello\r\n0\r\n\r\n"), "hello");
  // An extension after the semicolon is ignored, and the blank line after the zero chunk may be
  // absent.
  EXPECT_EQ(show("5;name=x\r\nhello\r\n0\r\n"), "hello");
  // The size line "5\r\n" takes three bytes, so the data starts at offset 3; five bytes are wanted
  // from there, but the whole input has only six.
  EXPECT_EQ(show("5\r\nhel"), "error: chunked: body ends inside a chunk (wanted 5 at 3, have 6)");
  EXPECT_EQ(show("zz\r\n"), "error: chunked: bad size \"zz\": invalid digit found in string");
  // The chunk itself is complete, but without a zero chunk the decoder looks for another size line
  // and finds none. The end of the input is not accepted as the end of the body.
  EXPECT_EQ(show("5\r\nhello\r\n"), "error: chunked: no size line");
  // One three-byte character is split over two chunks. The chunks must be joined as raw bytes
  // first; repairing UTF-8 chunk by chunk would damage both halves.
  EXPECT_EQ(show("2\r\n\xE2\x82\r\n1\r\n\xAC\r\n0\r\n\r\n"), "\xE2\x82\xAC");
}

TEST(CardClient, SendsOneHttp10RequestWithItsHead) {
  ScriptPeer peer(ScriptPeer::Script{{{qy::testing::http_answer(200, "ok")}}});
  auto r = comp::http_call("POST", "127.0.0.1", peer.port(), "/api/compose?x=1", "text/plain", "abc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  // Compares the request byte for byte, so the order of the headers counts. Host carries no port,
  // and Content-Length is 3 for "abc". HTTP/1.0 with Connection: close lets the end of the
  // connection mark the end of an answer without a length.
  EXPECT_EQ(peer.last_request(),
            "POST /api/compose?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: quillory-composition\r\nAccept: "
            "*/*\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  // Nothing can smuggle a second header through the target.
  auto bad = comp::http_call("GET", "127.0.0.1", peer.port(), "/a\r\nX-Evil: 1", "text/plain", "");
  EXPECT_FALSE(bad);
}

// Answers as the peer sends them, with what the client makes of them.
TEST(CardClient, AnswersOverLoopback) {
  struct Case {
    std::string answer, out;
  };
  // Stops before the blank line that ends the head, so each row using it begins with "\r\n" and
  // then gives the body.
  const std::string chunked = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n";
  // A length cuts off what follows it: with 5, "hello world" becomes "hello". With neither length
  // nor chunking, the body runs to the close. The unfinished chunked rows report a closed
  // connection, not the "no size line" of decode_chunked, because the client notices the early end
  // before decoding. In the last row the invalid byte becomes the three bytes of U+FFFD.
  const std::vector<Case> cases = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "204 "},
      {"HTTP/1.0 200 OK\n\nbody", "error: no header terminator from 127.0.0.1:{port}/p"},
      {"HTTP/1.1 abc\r\n\r\n", "error: malformed status line from 127.0.0.1:{port}/p"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\noops", "500 oops"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello world", "200 hello"},
      // A body shorter than its length is never taken for the whole answer.
      {"HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nshort",
       "error: read 127.0.0.1:{port}: connection closed before the answer ended"},
      {"HTTP/1.0 200 OK\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 hello"},
      // Transfer-Encoding wins over a length.
      {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 hello"},
      // The first Content-Length that reads decides; one that does not read is skipped.
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 11\r\n\r\nhello world", "200 hello"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: abc\r\n\r\nhello world", "200 hello"},
      {"HTTP/1.0 200 OK\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\nhello world", "200 hello"},
      // A blank before the colon is not a Transfer-Encoding line: the framing stays in the body.
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "200 5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.0 200 OK\r\nTRANSFER-ENCODING: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 hello"},
      {chunked + "\r\n5\r\nhello\r\n0\r\n\r\n", "200 hello"},
      {chunked + "\r\n2\r\n\xE2\x82\r\n1\r\n\xAC\r\n0\r\n\r\n", "200 \xE2\x82\xAC"},
      {chunked + "\r\nzz\r\n", "error: chunked: bad size \"zz\": invalid digit found in string"},
      // A half chunked answer is an error, not a shorter body.
      {chunked + "\r\n5\r\nhello\r\n", "error: read 127.0.0.1:{port}: connection closed before the answer ended"},
      {chunked + "\r\n9\r\nabc", "error: read 127.0.0.1:{port}: connection closed before the answer ended"},
      {"HTTP/1.0 200 OK\r\n\r\n\xFF" "a", "200 \xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) {
    // Each row gets its own peer and so its own port, which is why the expected texts carry a
    // {port} placeholder.
    ScriptPeer peer(ScriptPeer::Script{{{c.answer}}});
    auto r = comp::http_call("GET", "127.0.0.1", peer.port(), "/p", "text/plain", "");
    std::string got = r ? std::to_string(r->status) + " " + r->body : "error: " + r.error();
    std::string want = c.out;
    // Replaces the six characters of "{port}" once, which is enough because no row holds the
    // placeholder twice. Rows without it are compared as they stand.
    if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(peer.port()));
    EXPECT_EQ(got, want) << c.answer;
  }
}

TEST(CardClient, TrickleOversizeAndRefusedConnect) {
  {
    // The deadline is shared by later calls in the process, so it is changed for this one call
    // only.
    comp::set_call_deadline(300ms);
    std::vector<ScriptPeer::Step> drip{{"HTTP/1.0 200 OK\r\n"}};
    // 200 bytes at 20 ms apart take about 4 s. A limit that restarts with each byte would never
    // fire, so only a limit on the whole call can end this one.
    for (int i = 0; i < 200; ++i) drip.push_back({"x", 20ms});
    ScriptPeer peer(ScriptPeer::Script{drip});
    auto started = std::chrono::steady_clock::now();
    auto r = comp::http_call("GET", "127.0.0.1", peer.port(), "/p", "text/plain", "");
    // Must come before the ASSERT, which leaves the test on failure and would otherwise keep the
    // 300 ms for the tests that follow.
    comp::set_call_deadline(comp::kCallDeadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read 127.0.0.1:" + std::to_string(peer.port()) +
                             ": no complete answer within the deadline of 300 ms");
    // The bound leaves a slow machine ample room above 300 ms, yet stays well below the 4 s that
    // reading the whole drip would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  {
    // The body alone is as long as kReplyCap, and the 19 bytes of the head take the whole reply
    // past it.
    ScriptPeer peer(ScriptPeer::Script{{{"HTTP/1.0 200 OK\r\n\r\n" + std::string(comp::kReplyCap, 'z')}}});
    auto r = comp::http_call("GET", "127.0.0.1", peer.port(), "/p", "text/plain", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "reply larger than 16777216 bytes");
  }
  {
    qy::testing::ClosedPort closed;
    auto r = comp::http_call("GET", "127.0.0.1", closed.port(), "/p", "text/plain", "");
    ASSERT_FALSE(r);
    // 111 is the number Linux gives a refused connection, so this text is tied to that platform.
    EXPECT_EQ(r.error(), "connect 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused (os error 111)");
  }
}

TEST(CompositionCard, Detector) {
  struct Case {
    std::string text;
    bool hit;
  };
  // The first line that is neither blank nor a comment decides, after any stored header. That is
  // why a protocol line after a name line does not count, nor does a [composition] table after
  // another protocol. Indentation, a CRLF ending and a different version number do not matter.
  const std::vector<Case> cases = {
      {"# plan\n\nprotocol = \"composition/1\"\nname = \"x\"\n", true},
      {"  protocol=\"composition/2\"\r\n", true},
      {"name = \"x\"\nprotocol = \"composition/1\"\n", false},
      {"\n\n  [composition]\nname = 1\n", true},
      {"--- p ---\nTitle: t\n\nprotocol = \"composition/1\"\n", true},
      {"protocol = \"tile/1\"\n[composition]\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(comp::is_composition(c.text), c.hit) << c.text;
}

TEST(CompositionCard, CompilerBaseAndBody) {
  qy::testing::ScopedEnv env;
  // Surrounding blanks and all trailing slashes are removed, so a path can be appended without
  // doubling the slash.
  env.set("TESSORAN_URL", " http://127.0.0.1:9000/// ");
  EXPECT_EQ(comp::compiler_base(), "http://127.0.0.1:9000");
  // A value of blanks counts as unset and gives the same default as no variable at all.
  env.set("TESSORAN_URL", "   ");
  EXPECT_EQ(comp::compiler_base(), "http://127.0.0.1:8870");
  env.unset("TESSORAN_URL");
  EXPECT_EQ(comp::compiler_base(), "http://127.0.0.1:8870");

  EXPECT_EQ(comp::paste_body("--- p ---\nTitle: t\n\nbody\n"), "body\n");
  // This first block has an Author line but no Title line, so it is not taken for a stored header
  // and the text comes back unchanged.
  EXPECT_EQ(comp::paste_body("--- p ---\nAuthor: a\n\nbody\n"), "--- p ---\nAuthor: a\n\nbody\n");
  // The appended section is cut off together with the blanks and newlines before it, leaving
  // "text".
  EXPECT_EQ(comp::paste_body("text \n\n&lt;div typeof=\"vunst:SheafSection\" about=\"#x\"&gt;"), "text");
  // Encoding works on bytes: "é" is two bytes in UTF-8 and gives %C3%A9. A space becomes %20, not
  // a plus, and the slash is encoded so that it cannot be read as part of a path.
  EXPECT_EQ(comp::query_encode("a b/c~é"), "a%20b%2Fc~%C3%A9");
}

// GoogleTest builds a new fixture for each test, so no plug-in object is carried from one test to
// the next.
class CompositionActions : public ::testing::Test {
 protected:
  nlohmann::json run(std::map<std::string, std::string> params, const std::string& content, std::string id = "p1") {
    return quillory::testing::call_plugin(*plugin, std::move(params), content, id);
  }
  qy::testing::ScopedEnv env;
  std::unique_ptr<quillory::plugin::Plugin> plugin = comp::make_plugin();
};

// A paste as stored: header, body and escaped section. The compile test expects just the middle
// part to reach the compiler.
const std::string kStored =
    "--- p1 ---\nTitle: plan\nWitness: abc\n\nprotocol = \"composition/1\"\n\n"
    "&lt;div typeof=\"vunst:SheafSection\" about=\"#p1\"&gt;&lt;/div&gt;\n";

TEST_F(CompositionActions, CompileSendsThePasteTextAndPassesTheAnswerOn) {
  // Answers by request line, so one peer covers three outcomes: compile under /pre succeeds, the
  // backends probe gets 503, and anything else gets 422. A wrong method or prefix therefore shows
  // up as the 422 answer.
  ScriptPeer peer([](const std::string& req) {
    if (req.starts_with("POST /pre/api/compose?")) return ScriptPeer::Script{{{qy::testing::http_answer(200, "{\"plan\":1}")}}};
    if (req.starts_with("GET /pre/api/compiler?probe=1 ")) return ScriptPeer::Script{{{qy::testing::http_answer(503, "none")}}};
    return ScriptPeer::Script{{{qy::testing::http_answer(422, "bad toml")}}};
  });
  // The plug-in already exists at this point, so the variable has to be read at the time of the
  // call. The same plug-in follows a second change further down.
  env.set("TESSORAN_URL", peer.base() + "/pre/");
  auto out = run({{"action", "compile"}, {"base_path", "/qy"}}, kStored, "a b/c");
  // The HTTP status is passed on as a string, and the compiler's JSON stays unparsed text in
  // output.
  EXPECT_EQ(out, nlohmann::json({{"status", "ok"}, {"http", "200"}, {"output", "{\"plan\":1}"}}));
  std::string req = peer.last_request();
  EXPECT_TRUE(req.starts_with("POST /pre/api/compose?paste_id=a%20b%2Fc&base_path=%2Fqy HTTP/1.0\r\n")) << req;
  // Content-Length 26 is exactly the length of the protocol line: the header, the section and the
  // newlines around the body are all gone.
  EXPECT_TRUE(req.ends_with("Content-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\nConnection: "
                            "close\r\n\r\nprotocol = \"composition/1\"")) << req;

  out = run({{"action", "backends"}}, kStored);
  // A failed backends call gives the peer's text but no http member, unlike compile and report.
  EXPECT_EQ(out, nlohmann::json({{"status", "error"}, {"output", "none"}}));

  env.set("TESSORAN_URL", peer.base() + "/other");
  out = run({{"action", "report"}}, kStored);
  EXPECT_EQ(out, nlohmann::json({{"status", "error"}, {"http", "422"}, {"output", "bad toml"}}));
  // Without a base_path the parameter is still sent, with an empty value.
  EXPECT_TRUE(peer.last_request().starts_with("POST /other/api/compose?paste_id=p1&base_path= HTTP/1.0"));
}

TEST_F(CompositionActions, ErrorsAnswerInsideTheMap) {
  // This URL fails in parsing, before any connection is tried, yet it is reported in the same
  // "unreachable" form as a network failure.
  env.set("TESSORAN_URL", "https://127.0.0.1:8870");
  EXPECT_EQ(run({{"action", "compile"}}, kStored),
            nlohmann::json({{"status", "error"},
                            {"output", "❌ compiler unreachable at https://127.0.0.1:8870: compiler url must be "
                                       "http://host:port, got \"https://127.0.0.1:8870\""}}));
  qy::testing::ClosedPort closed;
  const std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
  env.set("TESSORAN_URL", base);
  auto out = run({{"action", "backends"}}, kStored);
  EXPECT_EQ(out["status"], "error");
  // Only the text up to the system's own reason is compared, so the wording of the connect error
  // is left open here.
  EXPECT_TRUE(out["output"].get<std::string>().starts_with("❌ compiler unreachable at " + base + ": connect 127.0.0.1:" +
                                                           std::to_string(closed.port()) + ": "))
      << out;
  EXPECT_EQ(run({{"action", "Compile"}}, kStored),
            nlohmann::json({{"status", "error"}, {"error", "unknown action: Compile"}}));
  // With no action the plug-in falls back to detect, and a miss answers with the single detect
  // member.
  EXPECT_EQ(run({}, "plain text"), nlohmann::json({{"is_composition", "false"}}));
}

TEST_F(CompositionActions, ViewShowsCompiledDeclinedAndUnreachable) {
  ScriptPeer peer([](const std::string& req) {
    // The paste id in the query picks the outcome: "good" compiles, and any other id is declined
    // with 422.
    if (req.find("paste_id=good") != std::string::npos)
      return ScriptPeer::Script{{{qy::testing::http_answer(200, "<div id=\"plan\">plan</div>")}}};
    return ScriptPeer::Script{{{qy::testing::http_answer(422, "  line 1: <bad>\n")}}};
  });
  env.set("TESSORAN_URL", peer.base());
  auto good = comp::render_inline("good", "", "protocol = \"composition/1\"");
  // The view shows the elapsed milliseconds, which differ from run to run, so the text before and
  // after that number is checked separately.
  EXPECT_TRUE(good.starts_with("<section class=\"composition-view\" data-protocol=\"composition/1\" data-paste=\"good\" "
                               "style=\"margin:15px 0\">\n<div style=\"font-family:monospace;font-size:11px;color:#666;"
                               "margin:0 0 4px 2px\">view tile · composition/1 · compiled by the tile service in "))
      << good;
  // A compiled answer is inserted as it came, with its markup intact, while the declined answer
  // below is escaped.
  EXPECT_TRUE(good.ends_with(" ms · POST " + peer.base() + "/tiles/composition</div>\n<div id=\"plan\">plan</div>\n</section>\n"))
      << good;

  auto declined = comp::render_inline("b'ad", "", "protocol = \"composition/1\"");
  // The quote in the paste id has to be escaped because the id is written into an attribute.
  EXPECT_NE(declined.find("data-paste=\"b&#x27;ad\""), std::string::npos);
  EXPECT_NE(declined.find("🧩 composition — declined by the compiler</h3>"), std::string::npos);
  EXPECT_NE(declined.find("<div>HTTP 422 from " + peer.base() + "/tiles/composition</div>"), std::string::npos);
  // The compiler's message is trimmed before it is escaped: its leading blanks and final newline
  // are gone.
  EXPECT_NE(declined.find(">line 1: &lt;bad&gt;</pre>"), std::string::npos) << declined;

  qy::testing::ClosedPort closed;
  env.set("TESSORAN_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
  auto down = comp::render_inline("p", "", "protocol = \"composition/1\"");
  EXPECT_NE(down.find("🧩 composition — compiler unreachable</h3>\n<div style=\"color:#ccc\">connect 127.0.0.1:"),
            std::string::npos)
      << down;
  EXPECT_NE(down.find("Set <code>TESSORAN_URL</code> if it lives elsewhere."), std::string::npos);
}

// A peer that trickles holds its own plug-in call only up to the deadline,
// and other plug-ins answer meanwhile. The composition and lean-ctx cards
// both wait on the trickling peer at once.
TEST(CardClientLocks, ATricklingPeerHoldsOnlyItsOwnPlugin) {
  qy::testing::ScopedEnv env;
  std::vector<ScriptPeer::Step> drip{{"HTTP/1.0 200 OK\r\n"}};
  // The drip lasts about 4 s, far longer than the 800 ms deadline, so both calls end by the
  // deadline and not because the peer has finished.
  for (int i = 0; i < 400; ++i) drip.push_back({"x", 10ms});
  ScriptPeer peer(ScriptPeer::Script{drip});
  env.set("TESSORAN_URL", peer.base());
  env.set("LEAN_CTX_MCP", "127.0.0.1:" + std::to_string(peer.port()));
  env.set("LEAN_CTX_TOKEN", "t");
  // Set before the threads start, so that both calls run under the same limit.
  comp::set_call_deadline(800ms);
  quillory::plugin::SharedRegistry shared;
  shared.registry.register_plugin(comp::make_plugin());
  shared.registry.register_plugin(quillory::plugins::lean_ctx::make_plugin());
  shared.registry.register_plugin(quillory::plugins::p2p::make_plugin());

  struct Held {
    std::string name;
    std::map<std::string, std::string> params;
    std::string want;
    // The main thread reads this while a worker may be writing it, so it is atomic. answer and
    // took are plain members and may be read only after the join.
    std::atomic<bool> done{false};
    quillory::plugin::RouteAnswer answer;
    std::chrono::steady_clock::duration took{};
  };
  const std::string port = std::to_string(peer.port());
  // A fixed array keeps the elements in place while the threads hold references to them; the
  // atomic member also makes Held impossible to copy or move.
  Held held[2] = {{"composition", {{"action", "compile"}}, "no complete answer within the deadline of 800 ms"},
                  {"lean-ctx", {{"action", "tools_list"}},
                   "reading from 127.0.0.1:" + port + ": no complete answer within the deadline of 800 ms"}};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& h : held)
    threads.emplace_back([&] {
      h.answer = quillory::plugin::run_plugin(shared, h.name, "p1", h.params, "protocol = \"composition/1\"",
                                              "http://127.0.0.1", "");
      // Measured from the common start, so time spent waiting for a lock before reaching the peer
      // counts as well.
      h.took = std::chrono::steady_clock::now() - started;
      h.done = true;
    });
  // Gives both workers time to get into their calls, while leaving most of the 800 ms for the
  // third call.
  std::this_thread::sleep_for(100ms);
  // p2p goes through the same registry. If a waiting call held a lock on the whole registry, this
  // one would return only after the deadline, and the flags below would already be set.
  auto other = quillory::plugin::run_plugin(shared, "p2p", "p1", {{"action", "detect"}}, "hello", "http://127.0.0.1", "");
  // Both calls are still held by their peer.
  EXPECT_FALSE(held[0].done.load());
  // These checks are EXPECT and not ASSERT because leaving the test here would destroy threads
  // that are still joinable, which ends the whole process.
  EXPECT_FALSE(held[1].done.load());
  EXPECT_EQ(other.status, 200);
  for (auto& t : threads) t.join();
  // Restored only after the joins, since until then a worker may still depend on the shortened
  // deadline.
  comp::set_call_deadline(comp::kCallDeadline);
  for (auto& h : held) {
    // The route answers 200 even though the peer timed out; the failure is told inside the body.
    EXPECT_EQ(h.answer.status, 200) << h.name;
    EXPECT_NE(h.answer.body.find(h.want), std::string::npos) << h.answer.body;
    EXPECT_LT(h.took, 2s) << h.name;
  }
}

}  // namespace
