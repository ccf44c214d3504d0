// The compose and compiler API, the plug-in actions and the hash-chain
// worker routes, called in process against loopback stand-ins.
#include <gtest/gtest.h>

#include <chrono>

#include "lib/text/text.hpp"
#include "tessoran/compose/backends.hpp"
#include "tessoran/shell/api.hpp"
#include "tessoran/shell/routes.hpp"
#include "tessoran/tests/support/catenox.hpp"
#include "tessoran/tiles/analyse.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/guard_cases.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::http_answer;
using qy::testing::ScriptPeer;
using tessoran::Json;

// Rows fill this with designated initializers, so a row must name its fields in this order:
// method, target, body, content_type, prefix. A field left out keeps its default, which makes a
// bare target a POST with an empty body.
struct Call {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::string content_type;
  std::string prefix;
};

// Runs the request through http_app(app) in process, so the shell itself needs no listening port.
// The handler is built again on each call from the same app, which lets a test change a field such
// as app->catenox between two calls.
qy::http::Response call(const tessoran::AppPtr& app, const Call& c) {
  qy::http::Headers h;
  // An empty prefix or content type leaves the header out altogether, so rows without one exercise
  // an absent header and not an empty one.
  if (!c.prefix.empty()) h.add("X-Forwarded-Prefix", c.prefix);
  if (!c.content_type.empty()) h.add("Content-Type", c.content_type);
  auto req = qy::http::Request::with_body(c.method, c.target, c.body, std::move(h));
  return tessoran::http_app(app).handle(req);
}

// A missing header reads as empty text, so it shows up as a plain mismatch in the expectation.
std::string type_of(const qy::http::Response& r) { return std::string(r.headers.get("Content-Type").value_or("")); }

// A composition with one tile that compiles without errors. Its name comes back as "demo-stack" in
// the report.
const std::string kGood = R"(protocol = "composition/1"
name = "Demo Stack"

[[tiles]]
name = "git"
body = """
commit 3f2a1c0
"""
)";
// Here the name sits in a [composition] table and there is neither a protocol nor a tile. The
// compose test expects exactly one error diagnostic from it.
const std::string kBad = "[composition]\nname = \"x\"\n";

// The expected bodies are made by calling analyse and report_json directly, so the test pins that
// the route passes on its text, paste id and base path unaltered and returns the report as it is.
TEST(ApiCompose, StatusFollowsTheReportAndBasePathFallsBack) {
  auto app = std::make_shared<tessoran::App>();
  auto ok = call(app, {.target = "/api/compose?paste_id=p7&base_path=/pb", .body = "\n" + kGood + "\n"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(type_of(ok), "application/json");
  auto good = Json::parse(ok.body);
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["name"], "demo-stack");
  EXPECT_EQ(good["protocol"], "composition/1");
  // The body is compiled as sent, surrounding blank lines included.
  EXPECT_EQ(ok.body, tessoran::compose::report_json(tessoran::compose::analyse("\n" + kGood + "\n", "p7", "/pb")).dump());

  // A composition that does not compile is still answered with the JSON report, under status 422.
  // Status 400 is the answer to a refused base path, checked at the end of this test.
  auto bad = call(app, {.target = "/api/compose", .body = kBad});
  EXPECT_EQ(bad.status, 422);
  auto report = Json::parse(bad.body);
  EXPECT_EQ(report["ok"], false);
  // This has to be an ASSERT, because the next line indexes the first diagnostic.
  ASSERT_EQ(report["diagnostics"].size(), 1u);
  EXPECT_EQ(report["diagnostics"][0]["level"], "error");

  // An empty base_path is missing: the forwarded prefix is used instead.
  auto fwd = call(app, {.target = "/api/compose?paste_id=p7&base_path=", .body = kGood, .prefix = "/pb/"});
  // The header held "/pb/" while the expected report is made with "/pb", so the trailing slash
  // must be dropped before the prefix is used.
  EXPECT_EQ(fwd.body, tessoran::compose::report_json(tessoran::compose::analyse(kGood, "p7", "/pb")).dump());
  // The equality above would also hold if analyse ignored its base path. Finding "/pb/" in the
  // fragment shows that the prefix really reaches the output.
  EXPECT_NE(Json::parse(fwd.body)["fragment"].get<std::string>().find("/pb/"), std::string::npos);
  // A base path that would link off the host is refused.
  auto off = call(app, {.target = "/api/compose?base_path=//evil.example", .body = kGood});
  EXPECT_EQ(off.status, 400);
}

// Each variable points a backend at a peer with a known fate: one answers 200, one answers 404 and
// one port refuses connections. The connection counts then tell whether a probe was really sent,
// which the JSON alone could not prove.
TEST(ApiCompiler, ProbesOnlyForTrueOrOne) {
  // Three of the five probed backends share this peer, and both probing rounds use it, so its
  // single scripted answer has to serve repeated connections.
  ScriptPeer up(qy::testing::PeerScript{{{http_answer(200, "up"), {}}}, false});
  ScriptPeer missing(tessoran::testing::not_found());
  qy::testing::ClosedPort closed;
  qy::testing::ScopedEnv env;
  env.set("SNIX_EVAL_URL", up.base() + "/eval");
  env.set("DOREDOREV_URL", missing.base());
  env.set("PELMOR_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
  env.set("LUMBREL_URL", up.base() + "/api");
  env.set("KAGENTI_URL", up.base());
  auto app = std::make_shared<tessoran::App>();
  // Taken after the variables are set, so that this list and the route's answers are built from
  // the same environment.
  const Json plain_list = tessoran::compose::backends_json(tessoran::compose::backends());
  // The match is exact: "TRUE", "yes", "0" and an empty value all leave the list unprobed, with an
  // empty measured array and no reachable key on the entries.
  for (std::string q : {"", "?probe=yes", "?probe=TRUE", "?probe=", "?probe=0"}) {
    auto r = call(app, {.method = "GET", .target = "/api/compiler" + q});
    EXPECT_EQ(r.status, 200) << q;
    auto v = Json::parse(r.body);
    EXPECT_EQ(v["probed"], false) << q;
    EXPECT_EQ(v["measured"], Json::array()) << q;
    EXPECT_EQ(v["backends"], plain_list) << q;
    EXPECT_FALSE(v["backends"][1].contains("reachable")) << q;
  }
  // Counts both peers after all five requests, so a probe that was sent but left out of the answer
  // would still be caught.
  EXPECT_EQ(up.connections() + missing.connections(), 0u);

  // PELMOR_URL holds just the host and port, yet the probe goes to /health below it. The other
  // rows show that the path depends on the backend: snix-eval is asked at its URL as given, while
  // LUMBREL_URL ending in /api is asked at /api/pipelines.
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/health";
  for (std::string q : {"?probe=true", "?probe=1"}) {
    auto r = call(app, {.method = "GET", .target = "/api/compiler" + q});
    EXPECT_EQ(r.status, 200);
    auto v = Json::parse(r.body);
    EXPECT_EQ(v["probed"], true);
    // The measured array has five entries for seven backends, since those without a probe URL are
    // left out of it. The addresses are spliced in because the peers' ports are known only at run
    // time.
    const Json measured = Json::parse(R"([{"backend":"snix-eval","reachable":true,"url":")" + up.base() +
                                      R"(/eval"},{"backend":"doredorev","reachable":true,"url":")" + missing.base() +
                                      R"("},{"backend":"pelmor","reachable":false,"url":")" + closed_url +
                                      R"("},{"backend":"pipelight","reachable":true,"url":")" + up.base() +
                                      R"(/api/pipelines"},{"backend":"kagenti","reachable":true,"url":")" + up.base() +
                                      R"(/apis/kagenti/v1/namespaces/default/agents"}])");
    EXPECT_EQ(v["measured"], measured) << q;
    const Json& b = v["backends"];
    // The checks below index this array up to entry 5, so a wrong size must end the test here.
    ASSERT_EQ(b.size(), 7u);
    // No probe URL: unchanged.
    EXPECT_EQ(b[0], plain_list[0]);
    EXPECT_EQ(b[5], plain_list[5]);
    EXPECT_EQ(b[1]["http"], 200);
    // Reachable means that an HTTP answer came back, whatever its status. The 404 from doredorev
    // therefore counts as reachable and carries no error.
    EXPECT_EQ(b[2]["reachable"], true);
    EXPECT_EQ(b[2]["http"], 404);
    EXPECT_FALSE(b[2].contains("error"));
    EXPECT_EQ(b[3]["reachable"], false);
    // With no answer there is no status to report, so http is present but null and the reason goes
    // into error.
    EXPECT_TRUE(b[3]["http"].is_null());
    EXPECT_FALSE(b[3]["error"].get<std::string>().empty());
  }
  // One connection for each of the two probing rounds, and none from the five requests before
  // them.
  EXPECT_EQ(missing.connections(), 2u);
}

// One backend hangs while connecting and the others fail without waiting, so the time taken is the
// probe limit of that single backend.
TEST(ApiCompiler, AHangingBackEndIsGivenUpAfterTwoSeconds) {
  qy::testing::FullBacklog hung;
  qy::testing::ScopedEnv env;
  env.set("SNIX_EVAL_URL", "http://127.0.0.1:" + std::to_string(hung.port()) + "/eval");
  // The bracket of the IPv6 address is not closed, so these URLs fail to parse and no connection
  // is tried. A real address here could add its own delay to the measured time.
  for (const char* v : {"DOREDOREV_URL", "PELMOR_URL", "LUMBREL_URL", "KAGENTI_URL"}) env.set(v, "http://[::1");
  auto app = std::make_shared<tessoran::App>();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call(app, {.method = "GET", .target = "/api/compiler?probe=1"});
  const auto took = std::chrono::steady_clock::now() - t0;
  auto v = Json::parse(r.body);
  EXPECT_EQ(v["backends"][1]["reachable"], false);
  EXPECT_TRUE(v["backends"][1]["http"].is_null());
  EXPECT_FALSE(v["backends"][1]["error"].get<std::string>().empty());
  // A bad URL fails at once, unreachable with the client's text.
  EXPECT_EQ(v["backends"][2]["reachable"], false);
  // The lower bound shows that the probe did wait for about its two seconds instead of failing
  // early. The upper bound leaves a busy host some room but still catches a limit that is not
  // applied.
  EXPECT_GE(took, std::chrono::milliseconds(1'800));
  EXPECT_LT(took, std::chrono::milliseconds(4'000));
}

// Kinds that show what they were given; "reader" reads the paste for every action.
class EchoKind final : public tessoran::tiles::Tile {
 public:
  // err_ is a view and does not own its text, so whatever is passed must outlive the tile.
  // echo_app passes a string literal, which does.
  EchoKind(std::string name, bool reads, std::optional<std::string_view> err = {})
      : name_(std::move(name)), reads_(reads), err_(err) {}
  std::string_view name() const override { return name_; }
  std::string_view version() const override { return "1"; }
  std::string_view description() const override { return "echo"; }
  bool detect(std::string_view) const override { return true; }
  std::optional<std::string> render(const tessoran::tiles::TileInput&) const override { return std::nullopt; }
  // When this holds a text, the route answers 500 with it and neither fetches the paste nor asks
  // for an action, as the "broken" row of the action table shows.
  std::optional<std::string_view> plugin_error() const override { return err_; }
  // Returns the inputs themselves, so a response body shows exactly which base path, id and text
  // the route handed over. An empty optional stands for an action the kind does not know, which
  // the route reports as "unknown action: missing" with status 200.
  std::optional<Json> action_answer(std::string_view action, const tessoran::tiles::TileInput& in) const override {
    if (action == "missing") return std::nullopt;
    return Json{{"action", action}, {"base", in.base_path}, {"id", in.paste_id}, {"text", in.text}};
  }
  // Decides whether the route fetches the paste before a named action. Detect does not depend on
  // it: "lazy" returns false here and still receives the paste text for a blank body.
  bool actions_read_paste() const override { return reads_; }
  std::string_view detect_key() const override { return "is_echo"; }
  std::optional<Json> detect_answer(const tessoran::tiles::TileInput& in) const override {
    // Lets a test reach the case of a kind without a detect answer, which the route reports as
    // "unknown action: detect".
    if (name_ == "mute") return std::nullopt;
    return Json{{"base", in.base_path}, {"detected", in.text}};
  }

 private:
  std::string name_;
  bool reads_;
  std::optional<std::string_view> err_;
};

// Builds an app whose catalogue holds four kinds, one for each path through the plug-in route:
// "lazy" needs no paste for its actions, "reader" does, "mute" has no detect answer and "broken"
// reports an error.
std::shared_ptr<tessoran::App> echo_app(const std::string& pastebin) {
  auto app = std::make_shared<tessoran::App>();
  app->pastebin = pastebin;
  app->catalogue = [] {
    std::vector<tessoran::tiles::TilePtr> v;
    v.push_back(std::make_unique<EchoKind>("lazy", false));
    v.push_back(std::make_unique<EchoKind>("reader", true));
    v.push_back(std::make_unique<EchoKind>("mute", false));
    v.push_back(std::make_unique<EchoKind>("broken", false, "the kind is broken"));
    return v;
  };
  return app;
}

// Each row checks status, type and exact body, and also how many times the pastebin was contacted,
// so a needless fetch fails the test even when the answer is right.
TEST(PluginAction, Table) {
  ScriptPeer paste(qy::testing::PeerScript{{{http_answer(200, "the paste"), {}}}, false});
  const std::string form = "application/x-www-form-urlencoded";
  struct Row {
    Call call;
    int status;
    std::string type;
    std::string body;
    // The connections this row adds, not the running total.
    std::size_t fetches;
  };
  const std::string kJson = "application/json";
  const std::string kText = "text/plain; charset=utf-8";
  // In the "mute" row the action in the query is ignored, because a blank body means detect. In
  // the form row " action=a+b \n" the surrounding blanks are dropped first and the plus then
  // decodes to a space, giving "a b". A charset parameter after the form type does not keep the
  // body from being read as a form.
  const Row rows[] = {
      {{.target = "/plugin/nope/p1?format=html"}, 500, kJson, R"({"error":"plugin 'nope' not found"})", 0},
      {{.target = "/plugin/broken/p1?format=html"}, 500, kJson, R"({"error":"the kind is broken"})", 0},
      // Blank body: detect, with the paste.
      {{.target = "/plugin/lazy/p1", .body = " \n "}, 200, kJson, R"({"base":"","detected":"the paste"})", 1},
      {{.target = "/plugin/mute/p1?action=go"}, 200, kJson, R"({"error":"unknown action: detect","status":"error"})", 1},
      // Another action of a kind that does not read the paste: no fetch.
      {{.target = "/plugin/lazy/p1", .body = R"({"action":"go","format":"html"})"},
       200, kJson, R"({"action":"go","base":"","id":"p1","text":""})", 0},
      {{.target = "/plugin/reader/p1", .body = R"({"action":"go"})"},
       200, kJson, R"({"action":"go","base":"","id":"p1","text":"the paste"})", 1},
      {{.target = "/plugin/lazy/p1", .body = R"({"action":"missing"})"},
       200, kJson, R"({"error":"unknown action: missing","status":"error"})", 0},
      {{.target = "/plugin/lazy/p1", .body = R"({"action":"go","n":5})"},
       400, kText, R"(body is not a JSON object of strings: member "n": expected a string, found number)", 0},
      {{.target = "/plugin/lazy/p1", .body = R"(["go"])"},
       400, kText, "body is not a JSON object of strings: expected a JSON object, found array", 0},
      {{.target = "/plugin/lazy/p1", .body = "action=go", .content_type = form + "; charset=utf-8"},
       200, kJson, R"({"action":"go","base":"","id":"p1","text":""})", 0},
      {{.target = "/plugin/lazy/p1", .body = " action=a+b \n", .content_type = form},
       200, kJson, R"({"action":"a b","base":"","id":"p1","text":""})", 0},
      // Base path: the query's when not empty, else the body's even when empty, else the prefix.
      {{.target = "/plugin/lazy/p1?base_path=/q", .body = R"({"action":"go","base_path":"/b"})", .prefix = "/f"},
       200, kJson, R"({"action":"go","base":"/q","id":"p1","text":""})", 0},
      {{.target = "/plugin/lazy/p1?base_path=", .body = R"({"action":"go","base_path":""})", .prefix = "/f"},
       200, kJson, R"({"action":"go","base":"","id":"p1","text":""})", 0},
      {{.target = "/plugin/lazy/p1?base_path=", .body = R"({"action":"go"})", .prefix = "/f/"},
       200, kJson, R"({"action":"go","base":"/f","id":"p1","text":""})", 0},
      {{.target = "/plugin/lazy/p1", .body = R"({"action":"go","base_path":"https://evil.example"})"},
       400, kText, "base_path must be empty or a path of this host: it does not begin with \"/\"", 0},
  };
  auto app = echo_app(paste.base());
  // The peer counts connections over its whole life, so the expected number is summed along the
  // way. It stands at 3 after the "reader" row and must stay there for the remaining rows.
  std::size_t fetched = 0;
  for (const Row& row : rows) {
    auto r = call(app, row.call);
    EXPECT_EQ(r.status, row.status) << row.call.target << " " << row.call.body;
    EXPECT_EQ(type_of(r), row.type) << row.call.target << " " << row.call.body;
    EXPECT_EQ(r.body, row.body) << row.call.target << " " << row.call.body;
    fetched += row.fetches;
    EXPECT_EQ(paste.connections(), fetched) << row.call.target << " " << row.call.body;
  }
  // A form body without the form type is read as JSON.
  auto as_json = call(app, {.target = "/plugin/lazy/p1", .body = "action=go"});
  EXPECT_EQ(as_json.status, 400);
  // Finding the text at position 0 is a prefix test. What follows is the parser's own message, so
  // the next line just requires that there is some.
  EXPECT_EQ(as_json.body.rfind("body is not a JSON object of strings: ", 0), 0u) << as_json.body;
  EXPECT_GT(as_json.body.size(), std::string("body is not a JSON object of strings: ").size());
  // GET is not a route.
  EXPECT_EQ(call(app, {.method = "GET", .target = "/plugin/lazy/p1"}).status, 405);
}

// Every guard row is refused as a base path from the query or a body, and a
// forwarded prefix holding one is treated as absent.
TEST(BasePathGuard, RefusedOnComposeAndPluginRoutes) {
  // No request here should need the paste, since "lazy" does not read it and compose gets its text
  // in the body. A dead pastebin address therefore does no harm.
  auto app = echo_app(qy::testing::dead_url());
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    // Encoded so that characters such as "&" or "#" would reach the route as part of the value and
    // not end the parameter early.
    const std::string q = qy::text::percent_encode(row);
    auto composed = call(app, {.target = "/api/compose?base_path=" + q, .body = kGood});
    EXPECT_EQ(composed.status, 400) << row;
    EXPECT_TRUE(composed.body.starts_with("base_path must be empty or a path of this host: ")) << composed.body;
    auto queried = call(app, {.target = "/plugin/lazy/p1?base_path=" + q, .body = R"({"action":"go"})"});
    EXPECT_EQ(queried.status, 400) << row;
    // The JSON is built by dump and not by pasting strings together, so quotes and backslashes in
    // a row are escaped and arrive unchanged.
    auto posted = call(app, {.target = "/plugin/lazy/p1", .body = Json{{"action", "go"}, {"base_path", row}}.dump()});
    EXPECT_EQ(posted.status, 400) << row;
    auto prefixed = call(app, {.target = "/plugin/lazy/p1", .body = R"({"action":"go"})", .prefix = row});
    // A refused prefix does not fail the request, unlike a refused query or body value. The action
    // runs with an empty base path, as if no header had been sent.
    EXPECT_EQ(prefixed.body, R"({"action":"go","base":"","id":"p1","text":""})") << row;
    auto fwd = call(app, {.target = "/api/compose?paste_id=p7", .body = kGood, .prefix = row});
    EXPECT_EQ(fwd.body, tessoran::compose::report_json(tessoran::compose::analyse(kGood, "p7", "")).dump()) << row;
  }
  // The measured case: a decoded backslash would have made the form post to another site.
  auto html = call(app, {.target = "/plugin/lazy/p1?format=html&base_path=/%5Cevil.com", .body = R"({"action":"go"})"});
  // The %5C is decoded before the check, so the value tested is "/\evil.com". Browsers treat a
  // backslash in such a URL as a slash, which would turn it into "//evil.com", an address on
  // another host.
  EXPECT_EQ(html.status, 400);
  EXPECT_EQ(html.body, "base_path must be empty or a path of this host: it holds a backslash");
}

// The pastebin port is closed for both requests. "reader" must fetch and so fails with 502, while
// "lazy" fetches nothing and still gets its page.
TEST(PluginAction, FailedPasteIs502AndHtmlIsTheActionPage) {
  qy::testing::ClosedPort closed;
  auto app = echo_app("http://127.0.0.1:" + std::to_string(closed.port()));
  auto failed = call(app, {.target = "/plugin/reader/p1", .body = R"({"action":"go"})"});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(type_of(failed), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body.rfind("GET http://127.0.0.1:" + std::to_string(closed.port()) + "/raw/p1: ", 0), 0u)
      << failed.body;
  // Both the id and the action hold angle brackets, so the page shows whether each of them is
  // escaped.
  auto page = call(app, {.target = "/plugin/lazy/p<1?format=html", .body = R"({"action":"<go>"})"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(type_of(page), "text/html; charset=utf-8");
  // The answer is printed with an indent of two and then escaped as a whole, quotes included, so
  // "<go>" in the JSON becomes &quot;&lt;go&gt;&quot; on the page.
  EXPECT_EQ(page.body,
            "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>tile action</title><style>"
            "body{background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:10px}"
            "pre{white-space:pre-wrap;margin:0;font-size:12px}</style></head><body><pre>{\n"
            "  &quot;action&quot;: &quot;&lt;go&gt;&quot;,\n"
            "  &quot;base&quot;: &quot;&quot;,\n"
            "  &quot;id&quot;: &quot;p&lt;1&quot;,\n"
            "  &quot;text&quot;: &quot;&quot;\n"
            "}</pre></body></html>");
}

TEST(Zezezedav, PickAndChunkSize) {
  const std::map<std::string, std::string> form{{"label", " "}, {"ecc", " M "}};
  const qy::http::QueryMap query{{"label", "x"}, {"chunk_size", "50"}};
  // A key present in the form hides the query even when its value is blank: the label " " gives
  // nothing, although the query holds "x". The query counts just for keys the form lacks, such as
  // chunk_size.
  EXPECT_EQ(tessoran::pick(form, query, "label"), std::nullopt);
  // Blankness is tested without trimming the result, so " M " comes back with its spaces.
  EXPECT_EQ(tessoran::pick(form, query, "ecc"), " M ");
  EXPECT_EQ(tessoran::pick(form, query, "chunk_size"), "50");
  EXPECT_EQ(tessoran::pick(form, query, "root"), std::nullopt);
  // Accepted are plain decimal digits with at most one leading plus. The largest 64-bit value,
  // 18446744073709551615, still reads, and one more gives nothing instead of wrapping round to 0.
  // Blanks on either side are not trimmed.
  const std::pair<std::string, std::optional<std::uint64_t>> sizes[] = {
      {"120", 120}, {"+64", 64}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {" 64", std::nullopt}, {"64 ", std::nullopt},
      {"1e3", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"++1", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& [in, want] : sizes) EXPECT_EQ(tessoran::chunk_size(in), want) << in;
}

// Compares the bytes sent to the worker, so key order, explicit nulls and escaping are all fixed
// by this test.
TEST(Zezezedav, SplitPostsTheExactBody) {
  // The quotes and the newline in the paste must be escaped in the posted JSON.
  ScriptPeer paste(qy::testing::PeerScript{{{http_answer(200, "line \"1\"\n"), {}}}, false});
  tessoran::testing::CatenoxRecorder catenox({{"/split.html", {200, "<p>chunks</p>", ""}}});
  auto app = std::make_shared<tessoran::App>();
  app->pastebin = paste.base();
  app->catenox = catenox.base();
  // The keys are sent in alphabetical order, so text comes last in every body and each row needs
  // to spell out just the part before it.
  const std::string text = R"("text":"line \"1\"\n"})";
  struct Row {
    std::string target;
    std::string body;
    std::string path;
    std::string sent;
  };
  // "chunk_size=%2B64" decodes to "+64" and is sent as 64, while "chunk_size=+64" decodes to " 64"
  // and is sent as null. The empty label in the form hides the query's "x". format=html selects
  // /split.html from the query alone: the same field in the form body still goes to /split.
  const Row rows[] = {
      {"?chunk_size=50&ecc=M", "chunk_size=120&label=a", "/split", R"({"chunk_size":120,"ecc":"M","label":"a",)"},
      {"?label=x", "label=", "/split", R"({"chunk_size":null,"ecc":null,"label":null,)"},
      {"", "chunk_size=%2B64&label=+a+", "/split", R"({"chunk_size":64,"ecc":null,"label":" a ",)"},
      {"?chunk_size=%2B64", "", "/split", R"({"chunk_size":64,"ecc":null,"label":null,)"},
      {"", "chunk_size=-1", "/split", R"({"chunk_size":null,"ecc":null,"label":null,)"},
      {"", "chunk_size=+64", "/split", R"({"chunk_size":null,"ecc":null,"label":null,)"},
      {"", "chunk_size=64%20", "/split", R"({"chunk_size":null,"ecc":null,"label":null,)"},
      {"", "chunk_size=1e3", "/split", R"({"chunk_size":null,"ecc":null,"label":null,)"},
      {"", "chunk_size=18446744073709551616", "/split", R"({"chunk_size":null,"ecc":null,"label":null,)"},
      {"", "format=html&ecc=Q", "/split", R"({"chunk_size":null,"ecc":"Q","label":null,)"},
      {"?format=html", "", "/split.html", R"({"chunk_size":null,"ecc":null,"label":null,)"},
  };
  for (const Row& row : rows) {
    auto r = call(app, {.target = "/api/zezezedav/split/p1" + row.target, .body = row.body,
                        .content_type = "application/x-www-form-urlencoded"});
    EXPECT_EQ(r.status, 200) << row.target << " " << row.body;
    EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(type_of(r), row.path == "/split.html" ? "text/html; charset=utf-8" : "application/json");
    auto seen = catenox.seen();
    // back() on an empty vector is undefined, so the test must stop here if the worker saw
    // nothing.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, row.path) << row.target << " " << row.body;
    EXPECT_EQ(seen.back().body, row.sent + text) << row.target << " " << row.body;
    EXPECT_EQ(seen.back().headers.get("Content-Type").value_or(""), "application/json");
  }
  // One post for each row, so no request was repeated or sent to a second path.
  EXPECT_EQ(catenox.seen().size(), std::size(rows));
  // A failed paste fetch posts nothing.
  auto bad = call(app, {.target = "/api/zezezedav/split/%2F%2F"});
  EXPECT_EQ(bad.status, 502);
  // "%2F%2F" decodes to "//", and no id remains once the slashes are removed, so the error names
  // the decoded text.
  EXPECT_EQ(bad.body, R"(not a paste id: "//")");
  EXPECT_EQ(catenox.seen().size(), std::size(rows));
}

TEST(Zezezedav, VerifyBodies) {
  tessoran::testing::CatenoxRecorder catenox({{"/verify", {409, R"({"valid":false})", "application/json"}}});
  auto app = std::make_shared<tessoran::App>();
  app->catenox = catenox.base();
  // A JSON body goes on with its extra members and odd types. In a form, chunks is taken as JSON
  // when it is an array, else split into lines that are trimmed, with blank ones dropped: "a", an
  // empty line, "  b  " and "c" give three chunks. The quoted "abc" is valid JSON but no array, so
  // it stays one line with its quotes. A blank root is sent as null.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"chunks":["a","b"],"extra":1})", R"({"chunks":["a","b"],"extra":1})"},
      {R"({"chunks":"any","root":5})", R"({"chunks":"any","root":5})"},
      {"chunks=a%0D%0A%0D%0A++b++%0Ac&root=r", R"({"chunks":["a","b","c"],"root":"r"})"},
      {"chunks=%5B%22x%22%2C+5%5D&root=+", R"({"chunks":["x",5],"root":null})"},
      {"chunks=%22abc%22", R"({"chunks":["\"abc\""],"root":null})"},
  };
  for (const auto& [body, sent] : rows) {
    auto r = call(app, {.target = "/api/zezezedav/verify", .body = body});
    // The worker's status and body come back unchanged.
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, R"({"valid":false})");
    auto seen = catenox.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/verify");
    EXPECT_EQ(seen.back().body, sent) << body;
  }
  // In these bodies chunks is absent or consists of blank lines alone. They are refused before the
  // worker is called, which the count after the loop confirms.
  for (std::string body : {R"({"root":"r"})", "chunks=+%0A+", "", "root=r"}) {
    auto r = call(app, {.target = "/api/zezezedav/verify", .body = body});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "verify wants a `chunks` field holding a JSON array of chunk texts");
    EXPECT_EQ(type_of(r), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(catenox.seen().size(), std::size(rows));
}

// The route reads app->catenox on each request, so one app is pointed in turn at a working worker,
// one without the image and a closed port.
TEST(Zezezedav, VizRelaysOnlyAnImage) {
  tessoran::testing::CatenoxRecorder svg({{"/viz.svg", {200, "<svg/>", "text/plain"}}});
  tessoran::testing::CatenoxRecorder missing({{"/viz.svg", {404, "no chart", "text/plain"}}});
  qy::testing::ClosedPort closed;
  auto app = std::make_shared<tessoran::App>();
  app->catenox = svg.base();
  auto ok = call(app, {.method = "GET", .target = "/api/zezezedav/viz.svg"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<svg/>");
  // The worker labelled its answer text/plain, so this type is set by the route and not copied.
  EXPECT_EQ(type_of(ok), "image/svg+xml");
  EXPECT_EQ(ok.headers.get("Cache-Control").value_or(""), "no-store");
  app->catenox = missing.base();
  auto nf = call(app, {.method = "GET", .target = "/api/zezezedav/viz.svg"});
  // Unlike the verify route, this one does not relay a failed status. The 404 becomes a 502 whose
  // text names the URL and the status and leaves out the worker's body.
  EXPECT_EQ(nf.status, 502);
  EXPECT_EQ(nf.body, "GET " + missing.base() + "/viz.svg: HTTP 404");
  EXPECT_EQ(type_of(nf), "text/plain; charset=utf-8");
  app->catenox = "http://127.0.0.1:" + std::to_string(closed.port());
  auto dead = call(app, {.method = "GET", .target = "/api/zezezedav/viz.svg"});
  EXPECT_EQ(dead.status, 502);
  const std::string head = "GET " + app->catenox + "/viz.svg: ";
  EXPECT_EQ(dead.body.rfind(head, 0), 0u) << dead.body;
  // The text after the URL comes from the HTTP client and may vary, so it just has to be there.
  EXPECT_GT(dead.body.size(), head.size());
}

}  // namespace
