// The paste server client against scripted peers, the chunk decoder, the
// result paste, the publisher's failure texts and the engine's publish step.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumbrel/publish.hpp"
#include "lumbrel/tests/support/pipelight.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using lumbrel::testing::FakeProgram;
using lumbrel::testing::FakeReply;
using lumbrel::testing::Fixture;
using lumbrel::testing::run_args;
using qy::testing::PeerScript;
using qy::testing::ScriptPeer;

// Makes a peer that sends these bytes as a single step. The false is the flag that the silent case
// sets to true to hold the connection open.
PeerScript answer(std::string bytes) { return PeerScript{{{std::move(bytes)}}, false}; }

TEST(LumbrelPost, ClientTable) {
  const nlohmann::json body = {{"content", "x"}, {"title", "t"}};
  // The exact bytes expected on the wire: keys in alphabetical order and no blanks. The request
  // check below also takes Content-Length from this text.
  const std::string json = R"({"content":"x","title":"t"})";
  struct Case {
    std::string what;
    std::string reply;  // what the peer sends; "<silent>" holds the connection
    std::string base_suffix;
    std::string token;
    std::string expect;  // "<status>|<body>" or the error text
    bool connects = true;
  };
  // One byte over the cap, the smallest body that must be refused.
  std::string big(lumbrel::kReplyCap + 1, 'x');
  // The client does not judge the status: 199 and 300 come back as results just like 200, and the
  // caller decides. 65536 is one above the largest accepted value. Without a blank after the colon
  // transfer-encoding is not recognised, so the chunk framing stays in the body. A reply without
  // the blank line or a usable status line becomes an error that quotes what came.
  std::vector<Case> cases = {
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"id\":1}", "", "agent-tok", "200|{\"id\":1}"},
      {"199", "HTTP/1.1 199 X\r\n\r\nb", "", "t", "199|b"},
      {"299", "HTTP/1.1 299 X\r\n\r\nb", "", "t", "299|b"},
      {"300", "HTTP/1.1 300 X\r\n\r\nb", "", "t", "300|b"},
      {"plus sign", "HTTP/1.1 +201 X\r\n\r\n", "", "t", "201|"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: y\r\n\r\n", "",
       "t", "200|abcde"},
      {"no blank after colon: raw", "HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "", "t",
       "200|3\r\nabc\r\n0\r\n\r\n"},
      {"no blank line", "HTTP/1.1 200 OK\r\nfoo", "", "t", "not an HTTP response: HTTP/1.1 200 OK\r\nfoo"},
      {"bad status line", "HTTP/1.1 abc OK\r\n\r\n", "", "t", "no status line: HTTP/1.1 abc OK"},
      {"status above 65535", "HTTP/1.1 65536 OK\r\n\r\n", "", "t", "no status line: HTTP/1.1 65536 OK"},
      {"invalid UTF-8 replaced", "HTTP/1.1 200 OK\r\n\r\na\xff", "", "t", "200|a\xef\xbf\xbd"},
      {"over the cap", "HTTP/1.1 200 OK\r\n\r\n" + big, "", "t", "read: reply larger than 8388608 bytes"},
      {"silent peer", "<silent>", "", "t", "read: timed out"},
      {"base path with slashes", "HTTP/1.1 200 OK\r\n\r\n", "/pastebin///", "t", "200|"},
      {"no token", "", "", "", "no agent token for the paste server: set LUMBREL_PASTEBIN_TOKEN", false},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(c.reply == "<silent>" ? PeerScript{{}, true} : answer(c.reply));
    // The read limit is short because the silent peer uses it up in full; the other peers answer
    // at once.
    auto r = lumbrel::http_post_json(peer.base() + c.base_suffix, c.token, "/paste", body,
                                     {.connect = 2000ms, .write = 2000ms, .read = 300ms});
    // Folds result and error into one string, so that a single column of the table covers both.
    std::string got = r ? std::to_string(r->first) + "|" + r->second : r.error();
    EXPECT_EQ(got, c.expect) << c.what;
    // Zero connections in the last row shows that a missing token is noticed before the client
    // connects.
    EXPECT_EQ(peer.connections(), c.connects ? 1u : 0u) << c.what;
    // The silent peer may not have recorded a request, so the request is compared only where there
    // is one.
    if (c.connects && !peer.requests().empty()) {
      // Slashes at the end of the base are dropped before the path is added: /pastebin/// and
      // /paste give /pastebin/paste.
      std::string path = c.base_suffix.empty() ? "/paste" : "/pastebin/paste";
      EXPECT_EQ(peer.last_request(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                         "\r\nAuthorization: Bearer " + c.token +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json)
          << c.what;
    }
  }
}

TEST(LumbrelPost, RefusedBeforeAnyConnection) {
  struct Case {
    std::string base, token, expect;
  };
  std::vector<Case> cases = {
      {"https://127.0.0.1:1", "t", "pastebin base must be http:// (got https://127.0.0.1:1)"},
      {"HTTP://127.0.0.1:1", "t", "pastebin base must be http:// (got HTTP://127.0.0.1:1)"},
      {"http://paste.example:8090/pastebin", "t", "agent token not sent over plain http to paste.example:8090"},
      {"http://10.0.0.1", "t", "agent token not sent over plain http to 10.0.0.1"},
      {"http://127.0.0.1.example", "t", "agent token not sent over plain http to 127.0.0.1.example"},
      {"http://paste.example", "", "no agent token for the paste server: set LUMBREL_PASTEBIN_TOKEN"},
  };
  for (const auto& c : cases) {
    auto r = lumbrel::http_post_json(c.base, c.token, "/paste", nlohmann::json::object());
    // An ASSERT, because error() is read next and a successful result has none.
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error(), c.expect);
  }
  // No port: port 80 of the host, which must be closed for the answer.
  if (qy::testing::accepts_connections(80)) GTEST_SKIP() << "something listens on port 80 of this host";
  auto r = lumbrel::http_post_json("http://127.0.0.1/x", "t", "/paste", nlohmann::json::object(),
                                   {.connect = 2000ms, .write = 2000ms, .read = 2000ms});
  ASSERT_FALSE(r);
  // The rest of the message is the system's own text for the refusal, so only the part up to it is
  // compared.
  EXPECT_TRUE(r.error().starts_with("connect 127.0.0.1:80: ")) << r.error();
}

TEST(LumbrelPost, Dechunk) {
  struct Case {
    std::string in, out;
  };
  // Broken framing is not an error: decoding stops and keeps what it has. Sizes are hexadecimal,
  // so A takes ten bytes, and a plus sign or blanks around the digits are accepted. In the abcd
  // row the leftover cd is itself a number, 205, but no bytes follow it, so nothing is added.
  // 10000000000000000 is 2 to the power of 64 and does not fit in 64 bits.
  std::vector<Case> cases = {
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3;x=y\r\nabc\r\n1\r\nd\r\n0\r\ntrailer: 1\r\n\r\n", "abcd"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"+2\r\nab\r\n0\r\n\r\n", "ab"},
      {" 2 \r\nab\r\n0\r\n\r\n", "ab"},
      {"5\r\nabc", "abc"},                    // truncated last chunk keeps its data
      {"2\r\nabcd\r\n", "ab"},                // no CR LF after the data: go on directly (size line "cd" stops)
      {"2\r\nab1\r\nc\r\n0\r\n\r\n", "abc"},  // missing CR LF then a chunk
      {"zz\r\nab\r\n", ""},
      {"\r\nab\r\n", ""},
      {"+\r\nab\r\n", ""},
      {"10000000000000000\r\nab", ""},  // overflow
      {"", ""},
      {"3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lumbrel::dechunk(c.in), c.out) << c.in;
}

TEST(LumbrelPublish, ResultPasteGoldens) {
  nlohmann::json rec = {{"state", "failed"}, {"run_id", "0123456789ab"}, {"output", "line 1\nline 2\n"}, {"exit", 3}};
  // The output keeps its own last line feed, and the artifact section begins after two more, which
  // makes the two empty lines in the golden.
  auto with = lumbrel::result_paste("build", rec, std::make_pair(std::string("art\n"), std::string("/r/logs/build.txt")));
  EXPECT_EQ(with, (nlohmann::json{{"content",
                                   "[[pipelines]]\nname = \"build\"\n\n# build \u2014 failed (exit 3)\n# run "
                                   "0123456789ab\n\nline 1\nline 2\n\n\n--- /r/logs/build.txt ---\nart\n"},
                                  {"description", "lumbrel result for build; the tile's buttons call /pastebin/pipeline-api/"},
                                  {"title", "pipelight build 0123456789ab \u2014 failed"}}));
  // State and run_id are missing and the exit code is not an integer. The state becomes unknown,
  // the id stays empty and the exit part is left out. An artifact with empty content adds no
  // section, even though a path is given.
  nlohmann::json bare = {{"exit", 1.5}, {"output", "out"}};
  auto without = lumbrel::result_paste("b", bare, std::make_pair(std::string(), std::string("p")));
  EXPECT_EQ(without["content"], "[[pipelines]]\nname = \"b\"\n\n# b \u2014 unknown\n# run \n\nout");
  // The two blanks after the name surround the missing run id.
  EXPECT_EQ(without["title"], "pipelight b  \u2014 unknown");
}

TEST(LumbrelPublish, PublishRunTexts) {
  Fixture f(FakeProgram().on(run_args("build"), FakeReply().prints("hi\n")));
  // The checks come in order: whether publishing is on, then whether there is a run. Each stage of
  // the set-up below gets past one of them.
  EXPECT_EQ(lumbrel::publish_run(*f.app, "build").error(), "publishing is off: start with --pastebin or LUMBREL_PASTEBIN");
  // Nothing has run yet, so the call ends with the text about the missing run before this address
  // matters.
  f.app->pastebin = "http://127.0.0.1:1";
  EXPECT_EQ(lumbrel::publish_run(*f.app, "build").error(), "build has not run in this process; there is nothing to publish");
  ASSERT_EQ(lumbrel::start(f.app, "build").status, 202);
  f.finished("build");
  f.app->pastebin_token = "agent";
  // The link base ends in two slashes, and the expected link has a single one before paste.
  f.app->pastebin_link = "https://paste.example/pastebin//";
  struct Case {
    std::string reply, expect;
  };
  // 201 is accepted just like 200. An id must be a string with text in it: an empty string, the
  // number 7 and an array instead of an object all give the same error with the reply quoted.
  std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\r\n\r\n{\"id\":\"abc\"}",
       R"({"paste":"https://paste.example/pastebin/paste/abc","paste_id":"abc"})"},
      {"HTTP/1.1 401 No\r\n\r\n{\"error\":\"login required to post\"}",
       "pastebin answered 401: {\"error\":\"login required to post\"}"},
      {"HTTP/1.1 200 OK\r\n\r\nnope", "pastebin answered 200 but not JSON ("},
      {"HTTP/1.1 200 OK\r\n\r\n{\"id\":\"\"}", "pastebin answered 200 without an id: {\"id\":\"\"}"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"id\":7}", "pastebin answered 200 without an id: {\"id\":7}"},
      {"HTTP/1.1 200 OK\r\n\r\n[1]", "pastebin answered 200 without an id: [1]"},
  };
  for (const auto& c : cases) {
    ScriptPeer peer(answer(c.reply));
    f.app->pastebin = peer.base();
    auto r = lumbrel::publish_run(*f.app, "build");
    std::string got = r ? r->dump() : r.error();
    // Compares the beginning only, because the text after the bracket in the not-JSON case comes
    // from the parser.
    EXPECT_TRUE(got.starts_with(c.expect)) << got;
  }
  // The request carries the run.
  ScriptPeer peer(answer("HTTP/1.1 200 OK\r\n\r\n{\"id\":\"p1\"}"));
  f.app->pastebin = peer.base();
  ASSERT_TRUE(lumbrel::publish_run(*f.app, "build"));
  auto req = peer.last_request();
  // Skips the four bytes of the blank line, so that the JSON parser gets the body alone.
  auto sent = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4));
  EXPECT_TRUE(sent["content"].get<std::string>().starts_with("[[pipelines]]\nname = \"build\"\n\n# build \u2014 ok (exit 0)\n"));
  EXPECT_TRUE(sent["content"].get<std::string>().ends_with("\n\nhi\n"));
}

// Polls the record for up to about 400 * 10 ms = 4 s. When the time runs out it returns the latest
// record instead of failing, so the caller's own checks report what is missing.
nlohmann::json wait_for_member(Fixture& f, const std::string& name, const char* member) {
  for (int i = 0; i < 400; ++i) {
    auto rec = f.app->snapshot(name);
    if (rec.contains(member)) return rec;
    std::this_thread::sleep_for(10ms);
  }
  return f.app->snapshot(name);
}

TEST(LumbrelPublish, EngineStoresTheOutcome) {
  Fixture f(FakeProgram().on(run_args("build"), FakeReply().prints("hi\n")).on(run_args("bad"), FakeReply().exits(2)),
            {"build", "bad"});
  ScriptPeer peer(answer("HTTP/1.1 200 OK\r\n\r\n{\"id\":\"p9\"}"));
  f.app->pastebin = peer.base();
  f.app->pastebin_link = "http://links/";
  f.app->pastebin_token = "agent";
  // start() returns as soon as the run is accepted. The run and its publishing go on in the
  // background, so the outcome has to be waited for.
  ASSERT_EQ(lumbrel::start(f.app, "build").status, 202);
  auto rec = wait_for_member(f, "build", "paste_id");
  EXPECT_EQ(rec["paste_id"], "p9");
  EXPECT_EQ(rec["paste"], "http://links/paste/p9");
  EXPECT_FALSE(rec.contains("paste_error"));
  ASSERT_EQ(lumbrel::start(f.app, "bad").status, 202);
  // A failed run is published too; a nonzero exit does not skip the step.
  EXPECT_EQ(wait_for_member(f, "bad", "paste")["state"], "failed");

  // Without the token: the honest text, and no connection.
  f.app->pastebin_token.clear();
  ASSERT_EQ(lumbrel::start(f.app, "build").status, 202);
  rec = wait_for_member(f, "build", "paste_error");
  EXPECT_EQ(rec["paste_error"], "no agent token for the paste server: set LUMBREL_PASTEBIN_TOKEN");
  // The new run has a fresh record: the link stored for the earlier run of the same pipeline must
  // not show up in it.
  EXPECT_FALSE(rec.contains("paste"));
  // The two connections belong to the first build and to bad. The third run, without a token, adds
  // none.
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(LumbrelPublish, AnOutcomeGoesOnlyToItsOwnRun) {
  // The first run's publish is answered late, after a second run started.
  Fixture f(FakeProgram().on(run_args("build"), FakeReply().prints("hi\n").sleeps(300ms)));
  // The peer holds its answer back for 600 ms. The first run ends at about 300 ms, so its answer
  // is due at about 900 ms, well after the second start at about 400 ms.
  ScriptPeer peer(PeerScript{{{"HTTP/1.1 200 OK\r\n\r\n{\"id\":\"late\"}", 600ms}}, false});
  f.app->pastebin = peer.base();
  f.app->pastebin_token = "agent";
  ASSERT_EQ(lumbrel::start(f.app, "build").status, 202);
  f.finished("build");
  // Kept to prove below that the record now belongs to another run.
  std::string first = f.app->snapshot("build")["run_id"];
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(lumbrel::start(f.app, "build").status, 202);
  // Ends at about 1100 ms. By then the first answer has arrived, while the second run, over at
  // about 700 ms, gets its own at about 1300 ms. A paste in the record at this point would
  // therefore come from the wrong run. Changing one of the delays means working out this window
  // again.
  std::this_thread::sleep_for(700ms);
  auto rec = f.app->snapshot("build");
  EXPECT_NE(rec["run_id"], first);
  EXPECT_FALSE(rec.contains("paste"));
  EXPECT_EQ(wait_for_member(f, "build", "paste")["paste_id"], "late");  // the second run's own publish
}

}  // namespace
