// The paste fetch, the worker relay and the two worker action routes
// against scripted peers and worker stand-ins on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "tessoran/shell/fetch.hpp"
#include "tessoran/shell/routes.hpp"
#include "tessoran/tests/support/workers.hpp"
#include "tessoran/tiles/lean.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using qy::testing::http_answer;
using qy::testing::ScriptPeer;
using tessoran::Json;
using tessoran::testing::Canned;

std::string ok_raw(const std::string& text) { return http_answer(200, text); }

// Every worker address starts out dead, so a test reaches a worker only after setting its address,
// and a call to the wrong one fails instead of finding a real service on the host.
std::shared_ptr<tessoran::App> app_at(const std::string& pastebin) {
  auto app = std::make_shared<tessoran::App>();
  app->pastebin = pastebin;
  app->provenor = qy::testing::dead_url();
  app->rust_worker = qy::testing::dead_url();
  app->catenox = qy::testing::dead_url();
  return app;
}

// Without a line break find returns npos, and substr then yields the whole text.
std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

qy::http::Response call(const tessoran::AppPtr& app, const std::string& method, const std::string& target,
                        std::string body = {}, qy::http::Headers headers = {}) {
  auto req = qy::http::Request::with_body(method, target, std::move(body), std::move(headers));
  return tessoran::http_app(app).handle(req);
}

TEST(FetchRaw, CleansTheIdAndReadsTheAnswer) {
  // After trimming, the first 200 characters are 199 times "a" and one "é", which takes two bytes.
  // The expected error keeps all 201 bytes, so the cut counts characters. A cut at 200 bytes would
  // split the "é" and leave invalid UTF-8.
  const std::string long_body = "  " + std::string(199, 'a') + "\xC3\xA9" + std::string(300, 'b') + "\n";
  struct Case {
    std::string id;
    std::string answer;
    std::string request_line;  // empty: no connection at all
    // An expected error writes {base} for the peer's address, because its port is not known until
    // the peer has started inside the loop.
    std::expected<std::string, std::string> out;
  };
  ScriptPeer probe(qy::testing::PeerScript{});
  // Slashes and blanks are removed from an id but dots stay, so "../x" asks for "..x". If nothing
  // is left, the error quotes the id as given, with escapes. A successful text keeps its blanks,
  // and a 204 counts as an empty text. In "x\xFFy" the bad byte is at index 1, and that message
  // takes the place of the HTTP 500.
  const std::vector<Case> cases = {
      {"../x", ok_raw(" text \n"), "GET /raw/..x HTTP/1.1", " text \n"},
      {"a b", ok_raw("t"), "GET /raw/ab HTTP/1.1", "t"},
      {"7", "HTTP/1.0 204 No Content\r\n\r\n", "GET /raw/7 HTTP/1.1", ""},
      {"/ /", ok_raw("never"), "", std::unexpected(std::string("not a paste id: \"/ /\""))},
      {"\"\\\n", ok_raw("never"), "", std::unexpected(std::string("not a paste id: \"\\\"\\\\\\n\""))},
      {"9", http_answer(404, long_body), "GET /raw/9 HTTP/1.1",
       std::unexpected("GET {base}/raw/9: HTTP 404 \u2014 " + std::string(199, 'a') + "\xC3\xA9")},
      {"9", http_answer(500, "x\xFFy"), "GET /raw/9 HTTP/1.1",
       std::unexpected(std::string("GET {base}/raw/9: invalid utf-8 sequence of 1 bytes from index 1"))},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so its connections and requests count from zero.
    ScriptPeer peer(qy::testing::PeerScript{{{c.answer}}});
    auto app = app_at(peer.base());
    auto got = tessoran::fetch_raw(*app, c.id);
    auto want = c.out;
    if (!want) {
      auto& e = want.error();
      if (auto at = e.find("{base}"); at != std::string::npos) e.replace(at, 6, peer.base());
    }
    EXPECT_EQ(got, want) << c.id;
    // The answer of such a case is never sent. What matters is that the id is refused before a
    // connection is opened.
    if (c.request_line.empty()) {
      EXPECT_EQ(peer.connections(), 0u) << c.id;
    } else {
      ASSERT_EQ(peer.requests().size(), 1u) << c.id;
      EXPECT_EQ(request_line(peer.requests()[0]), c.request_line);
    }
  }
}

// Covers a refused connection, one that is never accepted, a peer that stays silent and an answer
// declared too large. Each error must begin with the URL asked for.
TEST(FetchRaw, TransportFailuresNameTheUrl) {
  qy::testing::ClosedPort closed;
  qy::testing::FullBacklog full;
  // The declared length is 256 MiB plus one byte, but just three bytes follow. The expected error
  // speaks of declared bytes, so the header alone must be enough to refuse the answer.
  ScriptPeer huge(qy::testing::PeerScript{{{"HTTP/1.0 200 OK\r\nContent-Length: 268435457\r\n\r\nabc"}}});
  ScriptPeer silent(tessoran::testing::silence());
  struct Case {
    std::string base;
    std::string tail;  // the error text ends with it, or empty: only the "GET {url}: " lead is fixed
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:" + std::to_string(closed.port()), ""},
           {full.base(), ""},
           {silent.base(), ""},
           {huge.base(), "response declares 268435457 bytes, more than the limit of 268435456 bytes"},
       }) {
    auto app = app_at(c.base);
    // Set before the fetch to cut short the two cases that would otherwise wait on the peer. The 5
    // s check below is far above it, so a slow host does not fail the test.
    app->client.limit = 400ms;
    const auto start = std::chrono::steady_clock::now();
    auto got = tessoran::fetch_raw(*app, "x");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.base;
    ASSERT_FALSE(got) << c.base;
    const std::string lead = "GET " + c.base + "/raw/x: ";
    EXPECT_TRUE(got.error().starts_with(lead)) << got.error();
    EXPECT_GT(got.error().size(), lead.size()) << got.error();
    if (!c.tail.empty()) {
      EXPECT_EQ(got.error(), lead + c.tail);
    }
  }
}

TEST(FetchRaw, FollowsRedirects) {
  // The target is started first, because the Location header of the other peer has to contain its
  // port.
  ScriptPeer target(qy::testing::PeerScript{{{ok_raw("moved text")}}});
  ScriptPeer first(qy::testing::PeerScript{
      {{"HTTP/1.0 302 Found\r\nLocation: " + target.base() + "/raw/y\r\nContent-Length: 0\r\n\r\n"}}});
  auto app = app_at(first.base());
  auto got = tessoran::fetch_raw(*app, "x");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "moved text");
}

// The worker's own content type wins when it sends one, even if HTML was asked for. The html flag
// decides just the type that fills in for a missing one. A 404 from the worker is relayed as it
// is.
TEST(Forward, RelaysStatusBodyAndType) {
  struct Case {
    Canned canned;
    bool html;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {{200, "{\"a\":1}", ""}, false, "application/json"},
           {{200, "<p>", ""}, true, "text/html; charset=utf-8"},
           {{200, "<svg/>", "image/svg+xml"}, false, "image/svg+xml"},
           {{404, "no such", "text/plain"}, true, "text/plain"},
       }) {
    tessoran::testing::WorkerStandin worker({"/split"}, c.canned);
    auto app = app_at(qy::testing::dead_url());
    auto r = tessoran::forward(*app, worker.base() + "/split", Json{{"text", "hi"}, {"chunk_size", nullptr}}, c.html);
    EXPECT_EQ(r.status, c.canned.status);
    EXPECT_EQ(r.body, c.canned.body);
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.type);
    EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
    ASSERT_EQ(worker.calls().size(), 1u);
    // The input names text first, but the keys are sent in alphabetical order and the null is
    // kept, not dropped.
    EXPECT_EQ(worker.calls()[0].second, R"({"chunk_size":null,"text":"hi"})");
    EXPECT_EQ(worker.content_types()[0], "application/json");
  }
}

// A failed call gets a 502 with a hint about the service, in plain text. Cache-Control is absent
// here, while relayed answers carry no-store.
TEST(Forward, AnUnreachableWorkerIs502) {
  qy::testing::ClosedPort closed;
  auto app = app_at(qy::testing::dead_url());
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/verify";
  auto r = tessoran::forward(*app, url, Json::object(), false);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("POST " + url + ": ")) << r.body;
  EXPECT_TRUE(r.body.ends_with(" (is catenox running on :8874?)")) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.headers.has("Cache-Control"));
}

// The lean and rust-eval routes over a paste peer and a worker stand-in.
struct PasteAndApp {
  ScriptPeer paste{qy::testing::PeerScript{{{ok_raw("theorem t : True := trivial")}}}};
  // Members are initialised in declaration order, so paste must stay above app, whose address
  // comes from paste.base().
  std::shared_ptr<tessoran::App> app = app_at(paste.base());
};

// Unknown actions are answered before the paste is fetched. In the other rows the paste is fetched
// once and posted to the worker as source.
TEST(WorkerRoutes, ActionTable) {
  const Json answer = {{"ok", false}, {"diagnostics", Json::array()}};
  struct Case {
    std::string target;
    Canned canned;
    int status;
    std::string type;
    std::string body;  // "{worker}" stands for the worker's base URL
    bool fetched;
  };
  // Action names and the format value are matched exactly, so "Scan" is unknown and "HTML" still
  // gives JSON. A worker's JSON is answered with 200 even when the worker said 500, and it is
  // written anew with sorted keys: "error" comes before "ok". A body that is not JSON gives 502,
  // even under the worker's 200.
  const std::vector<Case> cases = {
      {"/api/lean/Scan/x", {}, 404, "text/plain; charset=utf-8",
       "no lean action named \"Scan\" (scan, build, disassemble)", false},
      {"/api/rust-eval/run/x", {}, 404, "text/plain; charset=utf-8", "no rust-eval action named \"run\" (eval)",
       false},
      {"/api/lean/build/x?format=html", {200, answer.dump(), "application/json"}, 200, "text/html; charset=utf-8",
       tessoran::tiles::lean::report_page("build", answer), true},
      {"/api/lean/build/x?format=HTML", {200, answer.dump(), "application/json"}, 200, "application/json",
       R"({"diagnostics":[],"ok":false})", true},
      {"/api/lean/scan/x", {500, R"({"ok":false,"error":"boom"})", "application/json"}, 200, "application/json",
       R"({"error":"boom","ok":false})", true},
      {"/api/lean/disassemble/x", {200, "ok", "text/plain"}, 502, "text/plain; charset=utf-8",
       "POST {worker}/disassemble: worker answered 200 with non-JSON: ok", true},
      {"/api/rust-eval/eval/x", {200, R"({"stdout":"1"})", ""}, 200, "application/json", R"({"stdout":"1"})", true},
      {"/api/rust-eval/eval/x?format=html", {200, R"({"a":"<b>"})", ""}, 200, "text/html; charset=utf-8",
       tessoran::html_response(Json{{"a", "<b>"}}).body, true},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so the connection count below belongs to this case alone.
    PasteAndApp s;
    auto worker = c.target.find("rust-eval") != std::string::npos ? tessoran::testing::rust_worker_standin(c.canned)
                                                                  : tessoran::testing::provenor_standin(c.canned);
    s.app->provenor = worker.base();
    s.app->rust_worker = worker.base();
    auto r = call(s.app, "POST", c.target);
    std::string body = c.body;
    if (auto at = body.find("{worker}"); at != std::string::npos) body.replace(at, 8, worker.base());
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, body) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.type) << c.target;
    EXPECT_FALSE(r.headers.has("Cache-Control")) << c.target;
    EXPECT_EQ(s.paste.connections(), c.fetched ? 1u : 0u) << c.target;
    if (c.fetched) {
      ASSERT_EQ(worker.calls().size(), 1u) << c.target;
      EXPECT_EQ(worker.calls()[0].second, R"({"source":"theorem t : True := trivial"})");
    }
  }
}

TEST(WorkerRoutes, FailuresAre502WithTheirHints) {
  qy::testing::ClosedPort closed;
  ScriptPeer silent(tessoran::testing::silence());
  // No length is declared, so the limit can be noticed only while reading. The body has 67108865
  // bytes, one more than the 64 MiB allowed.
  ScriptPeer flood(qy::testing::PeerScript{{{"HTTP/1.0 200 OK\r\n\r\n" + std::string((64u << 20) + 1, ' ')}}});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string target;
    std::string worker;
    std::string action;
    std::string tail;  // the body ends with it
    // The silent worker's call ends at this bound; the flood's 64 MiB must
    // arrive within it, which a busy host can take seconds for.
    std::chrono::milliseconds bound = 400ms;
  };
  // The first two tails are hints that name the service to look at, and they differ between the
  // lean and rust-eval routes. An oversized answer ends with the limit and no hint, since the
  // worker was evidently running.
  for (const auto& c : std::vector<Case>{
           {"/api/lean/build/x", dead, "build", " (is dazu-provenor.service running?)"},
           {"/api/rust-eval/eval/x", silent.base(), "eval", " (is dazu-rust-worker.service running?)"},
           {"/api/lean/scan/x", flood.base(), "scan", ": response body exceeds the limit of 67108864 bytes", 60s},
       }) {
    PasteAndApp s;
    s.app->provenor = c.worker;
    s.app->rust_worker = c.worker;
    // Must be set before the call, or the silent worker would hold the test for the normal limit.
    s.app->limits.worker_action = c.bound;
    auto r = call(s.app, "POST", c.target);
    EXPECT_EQ(r.status, 502) << c.target;
    EXPECT_TRUE(r.body.starts_with("POST " + c.worker + "/" + c.action + ": ")) << r.body;
    EXPECT_TRUE(r.body.ends_with(c.tail)) << r.body;
  }
}

// The pastebin's answer is passed on inside the error text, and the worker must see no call, since
// there is no source to send.
TEST(WorkerRoutes, AFailedFetchIs502AndCallsNoWorker) {
  auto worker = tessoran::testing::provenor_standin();
  ScriptPeer paste(qy::testing::PeerScript{{{http_answer(404, "Paste not found")}}});
  auto app = app_at(paste.base());
  app->provenor = worker.base();
  auto r = call(app, "POST", "/api/lean/build/abc");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "GET " + paste.base() + "/raw/abc: HTTP 404 \u2014 Paste not found");
  EXPECT_TRUE(worker.calls().empty());
  // "%2F%20" decodes to a slash and a blank, which leaves no id after cleaning.
  auto none = call(app, "POST", "/api/lean/build/%2F%20");
  EXPECT_EQ(none.body, "not a paste id: \"/ \"");
}

// A request with neither header passes, as command-line clients send none. Otherwise the origin
// has to be in the allowed list, and even loopback origins are refused until they are listed.
// "null" is refused too.
TEST(WorkerRoutes, CrossSiteCallersAreRefusedBeforeAnyFetch) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string allow_origin;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "", 200},
           // Another program's page on this host is a stranger unless listed.
           {{{"Origin", "http://127.0.0.1:8090"}}, "", 403},
           {{{"Origin", "http://localhost"}}, "", 403},
           {{{"Sec-Fetch-Site", "same-site"}}, "", 403},
           {{{"Origin", "http://127.0.0.1:8090"}}, "http://127.0.0.1:8090,http://localhost:8090", 200},
           {{{"Origin", "https://evil.example"}}, "", 403},
           {{{"Origin", "null"}}, "", 403},
           {{{"Sec-Fetch-Site", "cross-site"}}, "", 403},
           {{{"Origin", "https://host.example"}}, "https://host.example", 200},
           {{{"Origin", "https://other.example"}}, "https://host.example,https://b.example", 403},
       }) {
    for (std::string target : {"/api/lean/scan/x", "/api/rust-eval/eval/x"}) {
      PasteAndApp s;
      auto worker = tessoran::testing::WorkerStandin({"/scan", "/eval"}, {});
      s.app->provenor = worker.base();
      s.app->rust_worker = worker.base();
      s.app->allowed = qy::http::CrossOrigin::from_setting(c.allow_origin);
      qy::http::Headers h;
      for (const auto& [k, v] : c.headers) h.add(k, v);
      auto r = call(s.app, "POST", target, "", h);
      EXPECT_EQ(r.status, c.status) << target << " " << (c.headers.empty() ? "" : c.headers[0].second);
      if (c.status == 403) {
        EXPECT_EQ(r.body, "cross-site request refused");
        // A status of 403 alone would not show the order of steps. These two checks prove that the
        // refusal came before the paste was fetched or the worker was called.
        EXPECT_EQ(s.paste.connections(), 0u);
        EXPECT_TRUE(worker.calls().empty());
      }
    }
  }
}

// The chain and plug-in routes hand work to catenox or a plug-in and write
// telemetry: a foreign page is refused before anything is fetched.
TEST(WorkerRoutes, ChainAndPluginPostsRefuseCrossSiteCallers) {
  struct Case {
    std::pair<std::string, std::string> header;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{{"Origin", "https://evil.example"}, true},
                                         {{"Origin", "null"}, true},
                                         {{"Sec-Fetch-Site", "cross-site"}, true},
                                         {{"Origin", "http://127.0.0.1:8090"}, true},
                                         {{"Sec-Fetch-Site", "same-origin"}, false}}) {
    // One body is sent to all three routes. A refusal must come before the body matters, so its
    // content plays no part in the refused cases.
    for (std::string target : {"/api/zezezedav/split/x", "/api/zezezedav/verify", "/plugin/git/x"}) {
      PasteAndApp s;
      qy::http::Headers h;
      h.add(c.header.first, c.header.second);
      auto r = call(s.app, "POST", target, R"({"chunks":[]})", h);
      if (c.refused) {
        EXPECT_EQ(r.status, 403) << target << " " << c.header.second;
        EXPECT_EQ(r.body, "cross-site request refused");
        EXPECT_EQ(s.paste.connections(), 0u) << target;
      } else {
        // A same-origin request goes on into the route and may still fail there, since the catenox
        // address of this app is dead. The test therefore asks just that it was not refused.
        EXPECT_NE(r.status, 403) << target << " " << r.body;
      }
    }
  }
}

}  // namespace
