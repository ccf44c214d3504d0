// The tool server through its route, against a recording stand-in for the
// server's own routes at BASE_URL: the client here speaks JSON-RPC itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/core/routes.hpp"
#include "server/federated/mcp_server.hpp"
#include "server/federated/routes.hpp"
#include "server/federated/self_call.hpp"
#include "server/federated/tests/recording_standin.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using federated_test::RecordingStandin;
using qy::http::Response;

namespace {

// Builds a server that has the federated routes alone, plus whatever `extra` adds to the router
// after them. The router is moved into the App at the end, so a route must be added before that
// point. Checks are EXPECT and not ASSERT because ASSERT cannot be used in a function that returns
// a value.
std::unique_ptr<qy::testing::LoopbackServer> rows_server(qy::http::ServerOptions opts = {},
                                                         std::function<void(qy::http::Router&)> extra = {}) {
  core::RouteSink sink(std::make_shared<const core::State>());
  federated::register_routes(sink);
  EXPECT_TRUE(sink.errors().empty());
  // Each listed row must have been bound by register_routes; a missing one is named by its number
  // here, before a test fails on it less clearly.
  for (int row : {152, 209, 210, 211, 212, 221, 222}) EXPECT_TRUE(sink.bound(row)) << row;
  qy::http::Router router;
  EXPECT_TRUE(sink.mount(router));
  if (extra) extra(router);
  return std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)), opts);
}

// A test posts to server_, the tool behind /mcp calls BASE_URL, and that leads to routes_, which
// records the request and answers it. Tests can therefore check both ends: the envelope the client
// gets and the exact requests the tool made. BASE_URL is read at each call, so a test may point it
// elsewhere while server_ is running.
class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("BASE_URL", routes_.url());
    // The JSON answer has "b" before "a" and no spacing on purpose: tools that parse and print it
    // again give sorted, indented text (kPrettyAnswer), so a body passed through unchanged would
    // be noticed.
    routes_.answer([](const federated_test::Seen& s) {
      if (s.target.starts_with("/raw/")) return Response::text(200, "raw body");
      if (s.target.starts_with("/paste/")) return Response::html(200, "<p>page</p>");
      return Response::json(200, R"({"b":1,"a":[1,2]})");
    });
    server_ = rows_server();
  }

  // One POST to /mcp; the answer's status and body.
  std::pair<int, std::string> post(const std::string& body, std::string type = "application/json",
                                   qy::http::HeaderPairs extra = {}) {
    // An empty type sends no Content-Type field at all, which is a case of its own in the 415
    // checks.
    if (!type.empty()) extra.emplace_back("Content-Type", type);
    auto r = server_->send("POST", "/mcp", body, extra);
    return {r.status, r.body};
  }
  // The answer to a tools/call, as text.
  std::string call(const std::string& tool, const std::string& args, qy::http::HeaderPairs extra = {}) {
    // `args` is pasted in as JSON text and not built from a value, so a test controls the
    // spelling, such as 5.0 against 5. The id is fixed at 1, which the expected envelopes below
    // rely on.
    auto [status, body] = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                                   R"(","arguments":)" + args + "}}",
                               "application/json", std::move(extra));
    // Tool errors and JSON-RPC errors both travel in a 200; other statuses are for requests
    // refused before any method runs.
    EXPECT_EQ(status, 200);
    return body;
  }
  // The first form's envelope, where content is a plain string and not a list. `content` must be a
  // JSON literal with its own quotes and escapes.
  static std::string result(const std::string& content) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":)" + content + R"(,"isError":false}})";
  }
  // The tool ran and reports a refusal as its result. This differs from failure(), where there is
  // no result and the envelope carries an error object.
  static std::string error_result(const std::string& content) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":)" + content + R"(,"isError":true}})";
  }
  // `message` goes in without quotes around it and without escaping, so it must already be valid
  // inside a JSON string.
  static std::string failure(const std::string& message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")" + message + R"("}})";
  }

  RecordingStandin routes_;
  qy::testing::ScopedEnv env_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

// The result of initialize in the first form, compared byte for byte, so the order of its members
// matters.
constexpr std::string_view kInitialize =
    R"({"capabilities":{"resources":{},"tools":{}},"protocolVersion":"0.1.0","serverInfo":{"name":"quillory-mcp","version":"0.1.0"}})";

TEST_F(McpServer, EnvelopesAndMethodTable) {
  const std::string init(kInitialize);
  // The jsonrpc member must be a string but its value is not compared: "1.0" and "x" pass, the
  // number 2 does not. A request may also be an array of its members in order, as in
  // ["2.0",3,"initialize"]. Without an id, only a method that starts with "notifications/" is
  // accepted; plain "notifications" gets the missing-field error. An id of 23 digits is echoed
  // intact, but 1E400, beyond the range of a double, is refused.
  struct {
    std::string body;
    int status;
    std::string answer;  // a prefix for the 400s
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", 200, R"({"jsonrpc":"2.0","id":7,"result":)" + init + "}"},
      {R"({"jsonrpc":"1.0","id":null,"method":"initialize","params":[1]})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":)" + init + "}"},
      {R"({"id":"a","method":"initialize","jsonrpc":"x","extra":{}})", 200,
       R"({"jsonrpc":"2.0","id":"a","result":)" + init + "}"},
      // The id comes back as it was written: numbers, strings and members.
      {R"({"jsonrpc":"2.0","id":[1,{"b":2,"a":1}],"method":"initialize","params":"x"})", 200,
       R"({"jsonrpc":"2.0","id":[1,{"b":2,"a":1}],"result":)" + init + "}"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"initialize"})", 200, R"({"jsonrpc":"2.0","id":1e2,"result":)" + init + "}"},
      {R"({"jsonrpc":"2.0","id":-0.50,"method":"initialize"})", 200, R"({"jsonrpc":"2.0","id":-0.50,"result":)" + init + "}"},
      {R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":)" + init + "}"},
      {R"({"jsonrpc":"2.0","id": "a\u0062" ,"method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":"a\u0062","result":)" + init + "}"},
      {R"(["2.0", 1E+2 ,"initialize"])", 200, R"({"jsonrpc":"2.0","id":1E+2,"result":)" + init + "}"},
      {R"(["2.0",3,"initialize"])", 200, R"({"jsonrpc":"2.0","id":3,"result":)" + init + "}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Initialize"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"description":"List of recent paste entries","mimeType":"application/json","name":"Recent Pastes","uri":"pastebin://recent"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})", 200, failure("Missing params")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":null})", 200, failure("Missing params")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":[]})", 200, failure("Missing URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":5}})", 200, failure("Missing URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"pastebin://recent/"}})", 200,
       failure("Unknown resource: pastebin://recent/")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", 200, failure("Missing params")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", 200, failure("Missing tool name")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", 200, failure("Missing tool name")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Search_Pastes"}})", 200,
       failure("Unknown tool: Search_Pastes")},
      // A notification needs no revision field: accepted, no answer.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"method":"notifications/cancelled","jsonrpc":"2.0","params":{"requestId":1}})", 202, ""},
      // Refused by the reader: no envelope.
      {R"({"jsonrpc":"2.0","method":"tools/list"})", 400, "Json deserialize error: missing field `id`"},
      {R"({"jsonrpc":"2.0","method":"notifications"})", 400, "Json deserialize error: missing field `id`"},
      {R"({"method":"notifications/initialized"})", 400, "Json deserialize error: missing field `jsonrpc`"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", 400,
       "Json deserialize error: a batch is not accepted: send one request per POST"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"initialize"})", 400, "Json deserialize error: duplicate field `id`"},
      {R"({"jsonrpc":2,"id":1,"method":"initialize"})", 400, "Json deserialize error: invalid type"},
      {R"({"jsonrpc":"2.0","id":1E400,"method":"initialize"})", 400, "Json deserialize error: "},
      {"not json", 400, "Json deserialize error: "},
  };
  for (const auto& c : cases) {
    auto [status, body] = post(c.body);
    EXPECT_EQ(status, c.status) << c.body;
    // Accepted requests are compared whole; for a 400 the row may hold just the start, since the
    // reader can add details after it.
    if (c.status != 400) EXPECT_EQ(body, c.answer) << c.body;
    else EXPECT_TRUE(body.starts_with(c.answer)) << c.body << " -> " << body;
  }
  // The first form opens no session, and a session id not given here
  // leaves a request in the first form.
  for (std::string id : {"", "abc", "2025-03-26", "2025-03-26.", "2031-01-09.x", "0.1.0.x"}) {
    // None of these ids counts as a session. "2025-03-26" lacks the dot, "2025-03-26." has nothing
    // after it, "2031-01-09.x" names an unknown revision and "0.1.0.x" names the first form. The
    // request is sent without post() because the answer's headers are needed as well.
    qy::http::HeaderPairs extra;
    if (!id.empty()) extra.emplace_back("Mcp-Session-Id", id);
    extra.emplace_back("Content-Type", "application/json");
    auto r = server_->send("POST", "/mcp", R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", extra);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":7,"result":)" + init + "}") << id;
    EXPECT_EQ(qy::testing::header_of(r, "mcp-session-id"), "") << id;
    // ping tells the two forms apart: the first form does not know the method, while the dated
    // form answers it with an empty result.
    r = server_->send("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", extra);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})") << id;
  }
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "text/plain"),
            std::make_pair(415, std::string("Content type error: send Content-Type: application/json (or a +json type)")));
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "").first, 415);
  // Media types with a +json suffix are taken as JSON, so a check for "application/json" alone
  // would be too narrow.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/vnd.x+json").first, 200);
  // 2097153 bytes is 2 MiB plus one. The body is all blanks, so a 413 instead of a deserialize
  // error shows that the size is judged first.
  EXPECT_EQ(post(std::string(2097153, ' ')).first, 413);
  EXPECT_EQ(server_->get("/mcp").status, 404);
  // Initialize, the resource list and every refusal above are answered by the tool server itself,
  // without a request to the paste routes.
  EXPECT_TRUE(routes_.seen().empty());
}

// Clients read this catalogue, so the whole text is pinned, including tool order and the first
// form's spelling "input_schema". The literals use the delimiter j because descriptions such as
// "(default 10)" end in a parenthesis and a quote, which would close a plain raw string.
TEST_F(McpServer, CatalogueOfSixTools) {
  auto [status, body] = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":null})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body,
            R"j({"jsonrpc":"2.0","id":2,"result":{"tools":[)j"
            R"j({"description":"Search pastebin content and metadata. Searches both paste content and DOCS directories.","input_schema":{"properties":{"limit":{"default":10,"description":"Max results (default 10)","type":"integer"},"query":{"description":"Search query","type":"string"},"search_dirs":{"default":true,"description":"Include DOCS directory search","type":"boolean"}},"required":["query"],"type":"object"},"name":"search_pastes"},)j"
            R"j({"description":"Create a new paste. Content is posted to the pastebin for sharing or indexing.","input_schema":{"properties":{"content":{"description":"Paste content","type":"string"},"keywords":{"description":"Comma-separated keywords","type":"string"},"title":{"description":"Paste title","type":"string"}},"required":["content"],"type":"object"},"name":"create_paste"},)j"
            R"j({"description":"Retrieve a paste by its ID. Returns content, metadata, and timestamps.","input_schema":{"properties":{"paste_id":{"description":"Paste ID or filename","type":"string"}},"required":["paste_id"],"type":"object"},"name":"get_paste"},)j"
            R"j({"description":"Browse all pastes with optional search filter. Returns metadata listing.","input_schema":{"properties":{"limit":{"default":20,"description":"Max results (default 20)","type":"integer"},"query":{"description":"Optional search filter","type":"string"}},"type":"object"},"name":"browse_pastes"},)j"
            R"j({"description":"Analyze a flake.nix file and return structured data: inputs, outputs, packages, devShells, warnings.","input_schema":{"properties":{"path":{"description":"Path to flake.nix file","type":"string"}},"required":["path"],"type":"object"},"name":"analyze_flake"},)j"
            R"j({"description":"Find and analyze all flake.nix files in a directory tree.","input_schema":{"properties":{"directory":{"description":"Root directory to search (default ~/tarquel)","type":"string"},"max_depth":{"description":"Max directory depth (default 4)","type":"integer"}},"type":"object"},"name":"find_flakes"}]}})j");
}

constexpr std::string_view kPrettyAnswer = R"("{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}")";

// The dated form: chosen by what "initialize" asks for or by the
// MCP-Protocol-Version field, and only then; without it the first form.
TEST_F(McpServer, DatedFormBesideTheFirst) {
  // Equal to kInitialize except for the protocol version; init("0.1.0") gives the first form's
  // text.
  auto init = [](std::string_view revision) {
    return R"({"capabilities":{"resources":{},"tools":{}},"protocolVersion":")" + std::string(revision) +
           R"(","serverInfo":{"name":"quillory-mcp","version":"0.1.0"}})";
  };
  const qy::http::HeaderPairs none;
  const qy::http::HeaderPairs dated{{"MCP-Protocol-Version", "2025-06-18"}};
  const std::string pretty(kPrettyAnswer);
  // A dated version asked for in initialize wins over the header field: the field says 2025-06-18,
  // the body asks for 2024-11-05, and 2024-11-05 is agreed. "2025-6-18" and the number 20250618
  // are not dated strings, so they leave the first form in place. An id of null still makes a
  // request that is answered; only a missing id makes a notification. An empty version field is
  // refused, unlike an absent one.
  struct {
    qy::http::HeaderPairs headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2025-11-25") + "}"},
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2025-06-18") + "}"},
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2025-03-26") + "}"},
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2024-11-05") + "}"},
      // A dated revision not known here: the newest known.
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2031-01-09"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2025-11-25") + "}"},
      // Not dated: the first form.
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"0.1.0"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("0.1.0") + "}"},
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-6-18"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("0.1.0") + "}"},
      {none, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250618}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("0.1.0") + "}"},
      // The field alone, and the field beside what initialize asks for.
      {dated, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2025-06-18") + "}"},
      {dated, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":)" + init("2024-11-05") + "}"},
      {dated, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {dated, R"(["2.0"])", 400, "Json deserialize error: invalid length 1"},
      {dated, R"({"jsonrpc":"2.0","id":"p","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {dated, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {dated, R"({"jsonrpc":"2.0","id":1,"method":"nope"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: nope"}})"},
      {dated, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_pastes","arguments":{"query":"x"}}})",
       200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" + pretty + R"(}],"isError":false}})"},
      {dated, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_pastes","arguments":{}}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing 'query' parameter"}})"},
      {dated, R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing params"}})"},
      // A field naming a version not spoken here is refused whatever the body.
      {{{"MCP-Protocol-Version", "2031-01-09"}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unsupported MCP-Protocol-Version \"2031-01-09\": )"
       R"(this server speaks 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25, 0.1.0 (the first form, also without )"
       R"(the field); send one of these, or leave the field out"}})"},
      {{{"MCP-Protocol-Version", "garbage"}}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unsupported MCP-Protocol-Version \"garbage\")"},
      {{{"MCP-Protocol-Version", ""}}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unsupported MCP-Protocol-Version \"\")"},
      {{{"MCP-Protocol-Version", "0.1.0"}}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = post(c.body, "application/json", c.headers);
    EXPECT_EQ(status, c.status) << c.body;
    // Some 400 rows stop in the middle of the message, right after the quoted version, so they can
    // be matched only as prefixes.
    if (c.status == 400) EXPECT_TRUE(body.starts_with(c.answer)) << c.body << " -> " << body;
    else EXPECT_EQ(body, c.answer) << c.body;
  }

  // The catalogue names the schema as the protocol does; nothing else changes.
  auto first = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").second);
  auto listed = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json", dated).second);
  // This must stop the test on a mismatch, because the loop below indexes both lists up to 5.
  ASSERT_EQ(listed["result"]["tools"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // `want` is a copy, so renaming the schema member leaves `first` as it was received. Comparing
    // by index also proves that the tools keep their order in both forms.
    auto want = first["result"]["tools"][i];
    want["inputSchema"] = want["input_schema"];
    want.erase("input_schema");
    EXPECT_EQ(listed["result"]["tools"][i], want) << i;
  }

  // A refused paste stays the tool's error in either form.
  routes_.answer([](const federated_test::Seen&) { return Response::json(401, R"({"error":"no"})"); });
  // Here the content is a list with one text item, and the route's 401 is shown by isError and not
  // by a JSON-RPC error.
  EXPECT_EQ(call("create_paste", R"({"content":"x"})", dated),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\n  \"error\": \"no\"\n}"}],"isError":true}})");

  // GET depends on the form: 405 with an Allow field in a dated revision, 404 in the first form
  // with or without its version field, and 400 for a version that is not known.
  auto get_dated = server_->get("/mcp", dated);
  EXPECT_EQ(get_dated.status, 405);
  EXPECT_EQ(qy::testing::header_of(get_dated, "allow"), "POST");
  EXPECT_EQ(get_dated.body, "");
  EXPECT_EQ(server_->get("/mcp").status, 404);
  EXPECT_EQ(server_->get("/mcp", {{"MCP-Protocol-Version", "0.1.0"}}).status, 404);
  EXPECT_EQ(server_->get("/mcp", {{"MCP-Protocol-Version", "1999-01-01"}}).status, 400);

  // No session is kept, so none is ended: 405 in either form, whatever the
  // field says.
  for (const qy::http::HeaderPairs& headers :
       {none, dated, qy::http::HeaderPairs{{"Mcp-Session-Id", "2025-06-18.0b1c"}},
        qy::http::HeaderPairs{{"MCP-Protocol-Version", "1999-01-01"}}}) {
    // DELETE does not look at the version: 1999-01-01 gives 405 here, while the same field on GET
    // gives 400 above.
    auto ended = server_->send("DELETE", "/mcp", "", headers);
    EXPECT_EQ(ended.status, 405);
    EXPECT_EQ(qy::testing::header_of(ended, "allow"), "POST");
    EXPECT_EQ(ended.body, "");
  }
}

// Clients before the revision field (2024-11-05, 2025-03-26) send only the
// Mcp-Session-Id that initialize gave: it keeps them in the revision agreed.
TEST_F(McpServer, SessionKeepsTheRevisionInitializeAgreed) {
  // Runs initialize for the version asked and returns the Mcp-Session-Id field of the answer, or
  // an empty string when no session was opened.
  auto open = [&](std::string_view asked, qy::http::HeaderPairs extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    auto r = server_->send("POST", "/mcp",
                           R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                               std::string(asked) + R"("}})",
                           extra);
    EXPECT_EQ(r.status, 200);
    return qy::testing::header_of(r, "mcp-session-id");
  };
  // The last row asks for an unknown date and must get a session in the newest revision, so the id
  // follows what was agreed and not what was asked.
  struct {
    std::string asked, agreed;
  } revisions[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2031-01-09", "2025-11-25"}};
  for (const auto& rev : revisions) {
    const std::string id = open(rev.asked);
    ASSERT_TRUE(id.starts_with(rev.agreed + ".")) << id;
    // 10 characters of date, 1 dot and 36 of UUID make 47.
    EXPECT_EQ(id.size(), 47u) << id;  // the revision, a dot and a UUID
    // The id travels in a header field, so each character must be visible ASCII: no space, control
    // character or byte above 0x7e.
    for (char c : id) EXPECT_TRUE(c > 0x20 && c < 0x7f) << id;
    // A second initialize for the same revision must give a different id; the revision in front is
    // shared, the UUID is not.
    EXPECT_NE(open(rev.asked), id);
    // From here the session id is the sole sign of the revision, as no version field is sent. Each
    // check below has an answer that differs from the first form's, so losing the session would be
    // seen.
    const qy::http::HeaderPairs session{{"Mcp-Session-Id", id}};
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json", session),
              std::make_pair(202, std::string()));
    // The message without id is a notification in the dated form, whatever its method.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"tools/list"})", "application/json", session).first, 202);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", session),
              std::make_pair(200, std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})")));
    auto listed = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json", session).second);
    EXPECT_TRUE(listed["result"]["tools"][0].contains("inputSchema")) << listed.dump();
    EXPECT_EQ(call("search_pastes", R"({"query":"x"})", session),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" + std::string(kPrettyAnswer) +
                  R"(}],"isError":false}})");
    // A later initialize in the session answers its revision and a new session.
    auto again = server_->send("POST", "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"initialize"})",
                               {{"Mcp-Session-Id", id}, {"Content-Type", "application/json"}});
    // This initialize has no params, so the revision can come only from the session. The new id
    // must start with it too, or the client would change revision on its next request.
    EXPECT_NE(again.body.find(R"("protocolVersion":")" + rev.agreed + "\""), std::string::npos) << again.body;
    EXPECT_TRUE(qy::testing::header_of(again, "mcp-session-id").starts_with(rev.agreed + "."));
    EXPECT_EQ(server_->get("/mcp", session).status, 405);
  }
  // The revision field, where a client sends it, wins over the session.
  const std::string old_session = open("2024-11-05");
  // The session says 2024-11-05 and the field 2025-06-18; the field decides. Together with the
  // cases in DatedFormBesideTheFirst this gives the order: a dated version in initialize over the
  // field, and the field over the session.
  auto answered = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/json",
                       {{"Mcp-Session-Id", old_session}, {"MCP-Protocol-Version", "2025-06-18"}});
  EXPECT_NE(answered.second.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << answered.second;
  // A dated revision named only by the field opens a session in it too.
  EXPECT_TRUE(open("0.1.0", {{"MCP-Protocol-Version", "2025-06-18"}}).starts_with("2025-06-18."));
  // Without the field the same request stays in the first form, which opens no session.
  EXPECT_EQ(open("0.1.0"), "");
}

// Errors in the dated form: a malformed call, an unknown tool and a missing
// uri are invalid params, an unknown resource is "resource not found";
// arguments the tool refuses are invalid params before 2025-11-25 and a
// tool result with isError from it on. A tool that fails stays -32603.
TEST_F(McpServer, DatedErrorsFollowTheRevision) {
  // `message` is pasted in unescaped, so the single quotes around parameter names are fine but a
  // double quote would break the expected text.
  auto error = [](int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("}})";
  };
  const std::string missing_result =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Missing 'query' parameter"}],"isError":true}})";
  // Only rows where the tool was found but its arguments were refused differ between the two
  // columns. A number for query, an array for paste_id and absent arguments all count as missing
  // parameters. Errors in the call itself, such as an unknown tool, stay JSON-RPC errors in the
  // newest revision too.
  struct {
    std::string body;
    std::string before;  // 2024-11-05 .. 2025-06-18
    std::string newest;  // 2025-11-25
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       error(-32602, "Unknown tool: nope"), error(-32602, "Unknown tool: nope")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", error(-32602, "Missing params"),
       error(-32602, "Missing params")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", error(-32602, "Missing tool name"),
       error(-32602, "Missing tool name")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_pastes","arguments":{"query":7}}})",
       error(-32602, "Missing 'query' parameter"), missing_result},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_pastes"}})",
       error(-32602, "Missing 'query' parameter"), missing_result},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_paste","arguments":{"paste_id":[]}}})",
       error(-32602, "Missing 'paste_id' parameter"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Missing 'paste_id' parameter"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{}})", error(-32602, "Missing URI"),
       error(-32602, "Missing URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"pastebin://old"}})",
       error(-32002, "Unknown resource: pastebin://old"), error(-32002, "Unknown resource: pastebin://old")},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", error(-32601, "Method not found: nope"),
       error(-32601, "Method not found: nope")},
  };
  for (std::string revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    for (const auto& c : cases) {
      const std::string& want = revision == "2025-11-25" ? c.newest : c.before;
      EXPECT_EQ(post(c.body, "application/json", {{"MCP-Protocol-Version", revision}}).second, want) << revision << c.body;
      // The same request once more with the revision carried by a session id, made directly and
      // not through initialize; both ways of naming a revision must give identical bytes.
      EXPECT_EQ(post(c.body, "application/json", {{"Mcp-Session-Id", mcp_server::session_id(revision)}}).second, want)
          << revision << c.body;
    }
  }
  EXPECT_TRUE(routes_.seen().empty());

  // A route that does not answer is the tool failing, in every revision.
  qy::testing::ClosedPort closed;
  // The running server picks this up at its next call. A closed port refuses the connection, which
  // is a failure of the tool and not of the caller's arguments.
  env_.set("BASE_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
  for (std::string revision : {"2025-03-26", "2025-11-25"}) {
    auto v = nlohmann::json::parse(call("search_pastes", R"({"query":"x"})", {{"MCP-Protocol-Version", revision}}));
    EXPECT_EQ(v["error"]["code"], -32603) << v.dump();
    // Reading the resource calls a route as well, so it must report the same code as a tool does.
    v = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"pastebin://recent"}})",
                                   "application/json", {{"MCP-Protocol-Version", revision}})
                                  .second);
    EXPECT_EQ(v["error"]["code"], -32603) << v.dump();
  }
}

TEST_F(McpServer, PasteToolsAskTheirRoutes) {
  const std::string pretty(kPrettyAnswer);
  // The query is percent-encoded byte by byte, so "&limit=1" inside it cannot become a parameter:
  // & gives %26, = gives %3D, and é gives its two UTF-8 bytes %C3%A9. Optional values of the wrong
  // kind fall back to their defaults: "false" as a string keeps dirs=1, and 5.0, -3 or "7" keep
  // the default limit. browse_pastes goes to the search route, with dirs=0, only for a query that
  // is not empty.
  struct {
    std::string tool;
    std::string args;
    std::vector<std::string> asked;
  } cases[] = {
      {"search_pastes", R"({"query":"a&limit=1 é"})", {"GET /api/search?q=a%26limit%3D1%20%C3%A9&dirs=1&limit=10"}},
      {"search_pastes", R"({"query":"x","search_dirs":"false","limit":5.0})", {"GET /api/search?q=x&dirs=1&limit=10"}},
      {"search_pastes", R"({"query":"","search_dirs":false,"limit":-3})", {"GET /api/search?q=&dirs=0&limit=10"}},
      {"search_pastes", R"({"query":"x","search_dirs":true,"limit":5})", {"GET /api/search?q=x&dirs=1&limit=5"}},
      {"browse_pastes", R"({})", {"GET /api/pastes?limit=20"}},
      {"browse_pastes", R"([1])", {"GET /api/pastes?limit=20"}},
      {"browse_pastes", R"({"query":"q r/s","limit":3})", {"GET /api/search?limit=3&dirs=0&q=q%20r%2Fs"}},
      {"browse_pastes", R"({"query":"","limit":"7"})", {"GET /api/pastes?limit=20"}},
      {"create_paste", R"({"content":"x"})", {"POST /paste"}},
  };
  for (const auto& c : cases) {
    // Drops the requests recorded so far, so that targets() holds those of this case alone; the
    // answer set in SetUp stays in force.
    routes_.clear();
    EXPECT_EQ(call(c.tool, c.args), result(pretty)) << c.tool << " " << c.args;
    EXPECT_EQ(routes_.targets(), c.asked) << c.tool << " " << c.args;
  }

  routes_.clear();
  EXPECT_EQ(call("get_paste", R"({"paste_id":"a b?c#d"})"),
            result(R"("=== Raw Content ===\nraw body\n\n=== HTML View (first 500 chars) ===\n<p>page</p>")"));
  // The raw text is asked for first and the page second, each exactly once.
  EXPECT_EQ(routes_.targets(), (std::vector<std::string>{"GET /raw/a%20b%3Fc%23d", "GET /paste/a%20b%3Fc%23d"}));

  struct {
    std::string tool;
    std::string message;
  } missing[] = {
      {"search_pastes", "Missing 'query' parameter"},
      {"create_paste", "Missing 'content' parameter"},
      {"get_paste", "Missing 'paste_id' parameter"},
      {"analyze_flake", "Missing 'path' parameter"},
  };
  routes_.clear();
  // One set of arguments serves all four tools: query, content and paste_id have the wrong type
  // and path is absent. Each tool must name its own parameter and treat a wrong type as missing.
  for (const auto& m : missing) EXPECT_EQ(call(m.tool, R"({"query":7,"content":null,"paste_id":[]})"), failure(m.message));
  EXPECT_TRUE(routes_.seen().empty());
}

TEST_F(McpServer, CreatePasteBodyAndCredentials) {
  // A refusal with a JSON body: the tool must hand on that body, indented, and mark it as an
  // error.
  routes_.answer([](const federated_test::Seen&) {
    return Response::json(401, R"({"error":"login required to post"})");
  });
  EXPECT_EQ(call("create_paste", R"({"content":"é\n","keywords":" a, ,b ,,c d","title":"T"})",
                 {{"Authorization", "Bearer tok"}, {"Cookie", "s=1"}, {"X-Agent-Token", "agent"}, {"X-Other", "no"}}),
            error_result(R"("{\n  \"error\": \"login required to post\"\n}")"));
  auto seen = routes_.seen();
  // Stops the test here if no request, or more than one, arrived, because the lines below index
  // seen[0].
  ASSERT_EQ(seen.size(), 1u);
  // The keywords " a, ,b ,,c d" are split at commas, trimmed, and emptied of blank pieces; the
  // space inside "c d" stays. They are sent as an array although the tool takes one string.
  EXPECT_EQ(seen[0].body, R"({"content":"é\n","keywords":["a","b","c d"],"title":"T"})");
  EXPECT_EQ(seen[0].headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(seen[0].headers.get("authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(seen[0].headers.get("cookie").value_or(""), "s=1");
  EXPECT_EQ(seen[0].headers.get("x-agent-token").value_or(""), "agent");
  // Forwarding works by a fixed list of fields, so another field of the caller is not passed on.
  EXPECT_FALSE(seen[0].headers.get("x-other"));

  routes_.clear();
  call("create_paste", R"({"content":"x","keywords":5})");
  // Keywords that are not a string become an empty array and a missing title becomes "MCP";
  // neither makes the call fail.
  EXPECT_EQ(routes_.seen().at(0).body, R"({"content":"x","keywords":[],"title":"MCP"})");
  // This caller sent no credentials, and those of the call before must not appear.
  EXPECT_FALSE(routes_.seen().at(0).headers.get("authorization"));

  // Credentials go only to a base on this machine.
  const std::map<std::string, std::string> creds{{"authorization", "Bearer t"}, {"cookie", "c=1"}};
  struct {
    std::string base;
    std::size_t passed;
  } bases[] = {
      {"http://127.0.0.1:8090", 2}, {"http://localhost:9", 2},       {"http://[::1]:80/", 2},
      {"http://127.9.9.9", 2},      {"https://paste.example.org", 0}, {"http://10.0.0.1:8090", 0},
      {"http://127.0.0.1.example.org", 0}, {"not a url", 0},
  };
  for (const auto& b : bases) EXPECT_EQ(mcp_server::forwarded_credentials(creds, b.base).size(), b.passed) << b.base;
}

TEST_F(McpServer, GetPasteCutsAtCharacterBoundaries) {
  const std::string raw5000(5000, 'r');
  // é takes two bytes in UTF-8, here bytes 5000 and 5001, so a plain cut after 5000 bytes would
  // keep half of it. The expected text therefore ends at 4999.
  const std::string split = std::string(4999, 'r') + "é" + "zz";
  // The limits are counted in bytes: 5000 for the raw text and 500 for the page. In the third row
  // the page is 499 bytes plus a two-byte ü, 501 in all, and is cut back to 499. Texts of exactly
  // 5000 and 500 bytes are kept whole.
  struct {
    std::string raw;
    std::string html;
    std::string want_raw;
    std::string want_html;
  } cases[] = {
      {raw5000, std::string(500, 'h'), raw5000, std::string(500, 'h')},
      {std::string(6000, 'r'), std::string(600, 'h'), raw5000, std::string(500, 'h')},
      {split, std::string(499, 'h') + "ü", std::string(4999, 'r'), std::string(499, 'h')},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // The page comes with a 404 and its text is still shown, since get_paste uses the bodies and
    // does not report the status. `c` is captured by reference; call() returns within the same
    // iteration, so it is still valid when the answer is made.
    routes_.answer([&](const federated_test::Seen& s) {
      return s.target.starts_with("/raw/") ? Response::text(200, c.raw) : Response::html(404, c.html);
    });
    std::string body = call("get_paste", R"({"paste_id":"x"})");
    auto v = nlohmann::json::parse(body);
    // Compared after parsing, so that the lengths are those of the real text and not of its
    // escaped form.
    EXPECT_EQ(v["result"]["content"].get<std::string>(),
              "=== Raw Content ===\n" + c.want_raw + "\n\n=== HTML View (first 500 chars) ===\n" + c.want_html);
  }
}

TEST_F(McpServer, FailuresOfTheRoutesAndTheRecentResource) {
  // Only the listing route gives JSON; the others answer 200 with a page. That is why
  // browse_pastes gets a query in the table below: without one it would ask the listing and
  // succeed.
  routes_.answer([](const federated_test::Seen& s) {
    if (s.target.starts_with("/api/pastes")) return Response::json(200, R"([{"id":"p1","title":"t"}])");
    return Response::html(200, "<html>");
  });
  struct {
    std::string tool;
    std::string args;
    std::string prefix;
  } bad_json[] = {
      {"search_pastes", R"({"query":"x"})", "Search parse failed: "},
      {"create_paste", R"({"content":"x"})", "Parse response failed: "},
      {"browse_pastes", R"({"query":"x"})", "Parse failed: "},
  };
  // A 200 whose body is not JSON is a failure of the tool, with a prefix that tells which tool
  // could not read its answer.
  for (const auto& c : bad_json) {
    auto v = nlohmann::json::parse(call(c.tool, c.args));
    EXPECT_EQ(v["error"]["code"], -32603);
    EXPECT_TRUE(v["error"]["message"].get<std::string>().starts_with(c.prefix)) << v.dump();
  }

  auto [status, body] = post(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"pastebin://recent"}})");
  EXPECT_EQ(status, 200);
  // The resource's text is the listing printed again with an indent of two, held as a string, so
  // it is escaped once more in the envelope.
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"mimeType":"application/json","text":"[\n  {\n    \"id\": \"p1\",\n    \"title\": \"t\"\n  }\n]","uri":"pastebin://recent"}]}})");
  EXPECT_EQ(routes_.targets().back(), "GET /api/pastes?limit=20");

  qy::testing::ClosedPort closed;
  env_.set("BASE_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
  // When the connection itself fails the prefixes are others than for an unreadable answer, so
  // "Search request failed" and "Search parse failed" tell the two causes apart.
  struct {
    std::string tool;
    std::string args;
    std::string prefix;
  } down[] = {
      {"search_pastes", R"({"query":"x"})", "Search request failed: "},
      {"create_paste", R"({"content":"x"})", "Create paste failed: "},
      {"browse_pastes", R"({})", "Browse request failed: "},
  };
  for (const auto& c : down) {
    auto v = nlohmann::json::parse(call(c.tool, c.args));
    EXPECT_TRUE(v["error"]["message"].get<std::string>().starts_with(c.prefix)) << v.dump();
  }
  auto r = nlohmann::json::parse(
      post(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"pastebin://recent"}})").second);
  EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("Request failed: ")) << r.dump();
  // get_paste has no failure: the routes' texts are simply empty.
  EXPECT_EQ(call("get_paste", R"({"paste_id":"x"})"),
            result(R"("=== Raw Content ===\n\n\n=== HTML View (first 500 chars) ===\n")"));

  // With BASE_URL unset the default base is asked (nothing listens there in tests).
  env_.unset("BASE_URL");
  EXPECT_EQ(mcp_server::base_url(), "http://127.0.0.1:8090");
  // The value comes back with its final slash, as nothing is trimmed. It is only read here; no
  // call goes to it.
  env_.set("BASE_URL", "http://h/");
  EXPECT_EQ(mcp_server::base_url(), "http://h/");
}

// A route's refusal comes back as the tool's error with the route's own
// status and text; what is not a paste id never reaches a path; repeated
// keys are refused at every depth, and a batch is told what to send.
TEST_F(McpServer, RefusalsIdsRepeatedKeysAndBatches) {
  // Plain-text refusals, in contrast to the JSON ones above: the tool puts "HTTP", the status and
  // a colon before the route's text. The 400 text ends in a newline, which must be gone from the
  // tool's error.
  routes_.answer([](const federated_test::Seen& s) {
    if (s.target.starts_with("/paste")) return Response::text(413, "Payload reached size limit.");
    return Response::text(400, "Query deserialize error: limit: expected a whole number (digits only)\n");
  });
  EXPECT_EQ(call("create_paste", R"({"content":"x"})"), error_result(R"("HTTP 413: Payload reached size limit.")"));
  EXPECT_EQ(call("search_pastes", R"({"query":"x"})"),
            error_result(R"x("HTTP 400: Query deserialize error: limit: expected a whole number (digits only)")x"));
  EXPECT_EQ(call("browse_pastes", R"({"query":"x"})"),
            error_result(R"x("HTTP 400: Query deserialize error: limit: expected a whole number (digits only)")x"));

  // The number of requests so far; it is compared again twice below to show that the refusals in
  // between asked no route.
  const std::size_t asked = routes_.targets().size();
  // "." and ".." would be resolved as path steps and "a/b" would add a segment, so the routes
  // asked would be others. The long id of 2000000 bytes still fits under the 2 MiB body limit, so
  // it is the tool that refuses it; the message shows its first 64 characters and says that it was
  // cut.
  const struct {
    std::string id, shown;
  } not_ids[] = {
      {"..", R"(\"..\")"},
      {".", R"(\".\")"},
      {"a/b", R"(\"a/b\")"},
      {std::string(2'000'000, 'A'), R"(\")" + std::string(64, 'A') + R"(\" (cut))"},
  };
  for (const auto& c : not_ids)
    EXPECT_EQ(call("get_paste", nlohmann::json{{"paste_id", c.id}}.dump()),
              error_result(R"("not a paste id: )" + c.shown + R"(")"));
  // 1500000 bytes also pass the body limit, so the refusal comes from the tools' own limit of 8192
  // bytes for a query.
  const std::string long_query(1'500'000, 'q');
  for (std::string tool : {"search_pastes", "browse_pastes"})
    EXPECT_EQ(call(tool, nlohmann::json{{"query", long_query}}.dump()),
              error_result(R"("the query is 1500000 bytes; at most 8192 are searched")"))
        << tool;
  EXPECT_EQ(routes_.targets().size(), asked);

  // The repeated key is placed in params, in arguments and in an object inside an array. The last
  // body names an unknown tool and still gets the duplicate-field error, so this check comes
  // before the tool is looked up.
  for (std::string body : {
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_paste","name":"browse_pastes"}})",
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_paste","arguments":{"paste_id":"a","paste_id":"b"}}})",
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"deep":[{"k":1,"k":2}]}}})",
       }) {
    auto [status, text] = post(body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_TRUE(text.starts_with("Json deserialize error: duplicate field `")) << text;
  }
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}, {"jsonrpc":"2.0","id":2,"method":"ping"}])"),
            std::make_pair(400, std::string("Json deserialize error: a batch is not accepted: send one request per POST")));
  EXPECT_EQ(routes_.targets().size(), asked);
}

TEST(McpKeywords, HomePageCommaRule) {
  // Blank pieces give no entry, so text made of commas and spaces gives an empty list. The last
  // row has a no-break space (U+00A0) on both sides of "z": it is trimmed like a plain space,
  // while the space within "x y" is kept.
  struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}}, {" , ,", {}}, {"a", {"a"}}, {" a , b,c ", {"a", "b", "c"}}, {"x y,\u00a0z\u00a0", {"x y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_server::keyword_list(c.text), c.want) << c.text;
}

// Two hundred tool calls that each wait on their route (100 ms, and longer
// for a slow tenth) all answer, and the server's quick routes keep
// answering meanwhile, while most calls still wait, on a request pool of
// four threads.
TEST(McpConcurrency, WaitingToolCallsLeaveTheRequestPoolFree) {
  qy::http::ServerOptions slow_opts;
  slow_opts.handler_threads = 256;
  RecordingStandin slow(slow_opts);
  std::atomic<int> arrivals{0};
  slow.answer([&](const federated_test::Seen&) {
    // Every tenth arrival sleeps 1000 ms and the others 100 ms, so of 200 calls 20 are slow. The
    // counter is atomic because the handler runs on many threads at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(++arrivals % 10 == 0 ? 1000 : 100));
    return Response::json(200, "[]");
  });
  qy::testing::ScopedEnv env;
  env.set("BASE_URL", slow.url());
  qy::http::ServerOptions opts;
  // The waits add up to 180 x 0.1 s + 20 x 1 s = 38 s. If each waiting call kept its request
  // thread, four threads would need about 9.5 s, and the quick requests would queue behind them.
  opts.handler_threads = 4;
  auto server = rows_server(opts, [](qy::http::Router& r) {
    r.get("/raw/{id}", [](qy::http::Request&) { return Response::text(200, "quick"); });
  });

  std::atomic<int> in_flight{0}, answered{0}, quick_during{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&] {
      ++in_flight;
      qy::http::ClientRequest req;
      req.method = "POST";
      req.url = server->base_url() + "/mcp";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_pastes","arguments":{"query":"x"}}})";
      // Well above the longest single wait of 1 s, so that time spent queueing for a connection or
      // a thread does not end a call early.
      req.timeout = std::chrono::seconds(20);
      auto r = qy::http::Client().send(req);
      // `r` is tested first because it holds no response when the request failed. A call that
      // fails or answers otherwise is left out of the count, which then falls short of 200.
      if (r && r->status == 200 && r->body == R"({"jsonrpc":"2.0","id":1,"result":{"content":"[]","isError":false}})")
        ++answered;
      --in_flight;
    });
  }
  while (slow.seen().size() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 10; ++i) {
    auto r = server->get("/raw/x");
    if (r.status == 200 && r.body == "quick" && in_flight.load() >= 10) ++quick_during;
  }
  // The callers use the counters and the server by reference, so they must end before those go out
  // of scope, and `answered` is final only after the last join.
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_EQ(quick_during.load(), 10);
}

}  // namespace
