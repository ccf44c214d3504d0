// The satellite profile of the router and the App, its refusal family and
// readers, and the cross-site refusal.
#include <gtest/gtest.h>

#include <string>

#include "lib/http/body.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/http/router.hpp"
#include "lib/json/record.hpp"
#include "lib/http/tests/says.hpp"

using namespace qy::http;

namespace {

using qy::http::testing::says;

// Checks the HTTP library's satellite behaviour in process, handing built requests to routers,
// Apps, body readers and the cross-site check without opening a socket. Most tests are tables:
// each row gives an input and its exact expected outcome, and a loop runs the rows through the
// code under test. The routing tests register this shared set of routes, whose handlers answer
// with their own label and captured parameters, so the body proves which route ran. Readers return
// either a value or a ready error response, and the tests compare that response's status and text
// word for word. The record tests rest on small structs and the descriptions that map JSON members
// onto them.
void routes(Router& r) {
  r.get("/health", says("health"));
  r.get("/tiles/{name}", says("tile"));
  r.post("/tiles/{name}", says("fragment"));
  r.post("/api/compose", says("compose"));
  r.resource("/api/tiles/{name}", {{"PUT", says("publish")}, {"DELETE", says("unpublish")}});
}

// One request and the answer it must get. The strings are plain pointers, so rows should be built
// from literals or other text that outlives the loop.
struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;
  const char* allow;  // the "Allow" field, "" when there is none
};

// N is deduced from the array, so a test passes its local table without a count. Every request is
// sent with an empty body, and the messages name method and path because a failure inside the loop
// would not show the row.
template <std::size_t N>
void expect_answers(const Router& r, const Case (&cases)[N]) {
  for (const auto& c : cases) {
    auto req = Request::with_body(c.method, c.path, "");
    auto res = r.handle(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    // A missing field and an empty one both read as "" here, so a row with "" does not tell the
    // two apart.
    EXPECT_EQ(std::string(res.headers.get("allow").value_or("")), c.allow) << c.method << " " << c.path;
  }
}

// Allow lists methods in the order they were registered, with HEAD added right after GET. The get
// and post on /tiles/{name} give "GET, HEAD, POST", while the PUT and DELETE resource gives "PUT,
// DELETE" with no HEAD, since it has no GET to serve it.
TEST(SatelliteRouter, KnownPathsAnswer405WithAllowAndGetRoutesServeHead) {
  Router r(RouterOptions::satellite());
  routes(r);
  // The body column also checks captures: "tile|name=a" means the GET route matched and name was
  // bound to "a". A 405 or 404 from the router itself has an empty body.
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      {"HEAD", "/health", 200, "health", ""},  // the server drops the body on the wire
      {"DELETE", "/health", 405, "", "GET, HEAD"},
      {"POST", "/health", 405, "", "GET, HEAD"},
      {"OPTIONS", "/health", 405, "", "GET, HEAD"},
      {"GET", "/tiles/a", 200, "tile|name=a", ""},
      {"POST", "/tiles/a", 200, "fragment|name=a", ""},
      {"PUT", "/tiles/a", 405, "", "GET, HEAD, POST"},
      {"GET", "/api/compose", 405, "", "POST"},
      {"HEAD", "/api/compose", 405, "", "POST"},
      {"GET", "/api/tiles/x", 405, "", "PUT, DELETE"},
      {"PUT", "/api/tiles/x", 200, "publish|name=x", ""},
      // No trailing-slash rewriting; an empty segment is no parameter.
      {"GET", "/tiles/", 404, "", ""},
      {"GET", "/health/", 404, "", ""},
      {"GET", "/nothing", 404, "", ""},
  };
  expect_answers(r, cases);
}

// Three routers show where a fallback stands: behind the satellite profile's 405 answers, alone
// with no routes, and without the profile.
TEST(SatelliteRouter, TheFallbackTakesEveryUnmatchedMethodAndPath) {
  Router sat(RouterOptions::satellite());
  routes(sat);
  // Echoes the method and path the handler sees rather than those that were sent, which is how the
  // HEAD row can show that it arrived as GET.
  sat.fallback([](Request& q) { return Response::text(404, "not found: " + q.method + " " + q.path); });
  const Case with_routes[] = {
      {"GET", "/health", 200, "health", ""},
      {"PATCH", "/nothing", 404, "not found: PATCH /nothing", ""},
      // A HEAD reaches the fallback as the GET it stands for.
      {"HEAD", "/nothing", 404, "not found: GET /nothing", ""},
      {"OPTIONS", "*", 404, "not found: OPTIONS *", ""},
      // A known path keeps its 405.
      {"DELETE", "/health", 405, "", "GET, HEAD"},
  };
  expect_answers(sat, with_routes);

  // One dispatcher for everything.
  Router only;
  // No routes are registered on this router, so every row must land here. The label comes back
  // bare because there are no path parameters to append.
  only.fallback(says("dispatch"));
  const Case everything[] = {
      {"GET", "/", 200, "dispatch", ""},
      {"PATCH", "/a/b", 200, "dispatch", ""},
      {"OPTIONS", "/x", 200, "dispatch", ""},
  };
  expect_answers(only, everything);
  // match() exposes the options of whatever would take the request, here the fallback, without
  // running a handler. The outbound flag is off unless asked for.
  EXPECT_FALSE(only.match("GET", "/x").outbound);
  // A second call replaces the earlier fallback and its options, as the changed flag on the same
  // path shows.
  only.fallback(says("later"), RouteOptions{.outbound = true});
  EXPECT_TRUE(only.match("GET", "/x").outbound);

  // Without the profile a single-method route lets the request reach the
  // fallback; a resource still answers 405, without "Allow".
  Router plain(RouterOptions{});
  // The same routes as above, so any difference in the answers comes from the options alone.
  // DELETE /health was a 405 under the profile and is a 200 from the fallback here.
  routes(plain);
  plain.fallback(says("fallback"));
  const Case plain_cases[] = {
      {"DELETE", "/health", 200, "fallback", ""},
      {"HEAD", "/health", 200, "fallback", ""},
      {"GET", "/api/tiles/x", 405, "", ""},
  };
  expect_answers(plain, plain_cases);
}

// With no fallback either, a wrong method on a single-method route ends as 404, as if the path
// were unknown. The resource path still gives 405, since a resource knows its path apart from its
// methods.
TEST(SatelliteRouter, ThePlainRouterServesNoHeadAndNoAllow) {
  Router r(RouterOptions{});
  routes(r);
  const Case cases[] = {
      {"DELETE", "/health", 404, "", ""},
      {"HEAD", "/health", 404, "", ""},
      {"GET", "/api/tiles/x", 405, "", ""},
  };
  expect_answers(r, cases);
}

TEST(SatelliteApp, HasNoCrossOriginLayer) {
  Router r(RouterOptions::satellite());
  // The handler sets its own allow-origin field, so the test can tell an App that leaves the field
  // alone from one that rewrites it.
  r.get("/api/health", [](Request&) { return Response::json(200, "{}").header("access-control-allow-origin", "*"); });
  r.get("/page", says("page"));
  // The App takes over the router. Routes have to be registered before this move.
  App sat = App::satellite(std::move(r));

  Headers h;
  // This is the very origin the paste App below is configured to allow, so the different results
  // come from the kind of App and not from the caller.
  h.add("Origin", "http://127.0.0.1:8090");
  auto req = Request::with_body("GET", "/api/health", "", h);
  auto res = sat.handle(req);
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "*");
  EXPECT_FALSE(res.headers.has("vary"));

  req = Request::with_body("GET", "/page", "", h);
  res = sat.handle(req);
  // This handler sets no allow-origin field, so one found here would have been added by the App.
  EXPECT_FALSE(res.headers.has("access-control-allow-origin"));
  EXPECT_FALSE(res.headers.has("vary"));

  // A preflight is an ordinary request: here a known path with another method.
  Headers pre = h;
  // An OPTIONS request with Origin and this field is what browsers send as a preflight. It is
  // added to a copy, so h stays usable for the plain requests.
  pre.add("Access-Control-Request-Method", "POST");
  // Asks the preflight step directly first, then sends the same request through handle(), where
  // /page knows GET but not OPTIONS and the router answers 405.
  EXPECT_FALSE(sat.preflight(Request::with_body("OPTIONS", "/page", "", pre)));
  req = Request::with_body("OPTIONS", "/page", "", pre);
  res = sat.handle(req);
  EXPECT_EQ(res.status, 405);
  EXPECT_FALSE(res.headers.has("access-control-allow-origin"));

  // The paste server's App still rewrites and adds Vary.
  Router p;
  p.get("/api/health", [](Request&) { return Response::json(200, "{}").header("Access-Control-Allow-Origin", "*"); });
  // With an origin configured, the handler's "*" is replaced by that origin, and Vary tells caches
  // that the answer depends on the Origin field.
  App paste(std::move(p), CrossOrigin::from_setting("http://127.0.0.1:8090"));
  req = Request::with_body("GET", "/api/health", "", h);
  res = paste.handle(req);
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "http://127.0.0.1:8090");
  EXPECT_EQ(res.headers.get("vary"), "Origin");
}

// ---- readers ---------------------------------------------------------------

Request post(std::string body, std::string content_type = "", Headers h = {}) {
  // An empty type leaves the field out altogether, so a table row with "" tests a request that has
  // no Content-Type. The headers are taken by value, and the caller's set is not changed.
  if (!content_type.empty()) h.add("Content-Type", content_type);
  return Request::with_body("POST", "/x", std::move(body), h);
}

TEST(SatelliteBody, TextBodyRefusals) {
  auto req = post("héllo");
  auto t = text_body(req);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "héllo");

  // 0xff can never occur in UTF-8. Two good bytes come before it, hence "from index 2" in the
  // message.
  req = post("ab\xff");
  t = text_body(req);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().status, 400);
  EXPECT_EQ(t.error().body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(t.error().headers.get("content-type"), "text/plain; charset=utf-8");

  // Over the limit, declared or while reading.
  req = post(std::string(2'097'153, 'a'));
  t = text_body(req);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().status, 413);
  EXPECT_EQ(t.error().body, "Failed to buffer the request body: length limit exceeded");
  Headers chunked;
  // Marks the body as chunked, a framing that states no total length, so the limit has to be
  // noticed while reading.
  chunked.add("Transfer-Encoding", "chunked");
  req = post(std::string(2'097'153, 'a'), "", chunked);
  t = text_body(req);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().status, 413);
  // The limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes pass, and the bodies one byte longer
  // above are refused.
  req = post(std::string(2'097'152, 'a'));
  EXPECT_TRUE(text_body(req));
}

// A body source that breaks off after a few bytes.
class Broken : public BodySource {
 public:
  // The first call delivers one byte and the next one fails, so the reader has already taken data
  // when the error comes. The byte is stored before n is looked at, so buf must have room for at
  // least one.
  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t n) override {
    if (sent_) return std::unexpected(std::string("request body ended early"));
    sent_ = true;
    buf[0] = 'x';
    return std::min<std::size_t>(n, 1);
  }

 private:
  // Makes the source single use: a test that needs the break again needs a new object.
  bool sent_ = false;
};

TEST(SatelliteBody, ABrokenBodyIsABufferFailure) {
  Headers h;
  // Promises ten bytes while the source yields one, so the body is incomplete whichever way the
  // reader measures it.
  h.add("Content-Length", "10");
  h.add("Content-Type", "application/json");
  auto req = Request::with_body("POST", "/x", "", h);
  // Replaces the empty body given to with_body. The source's own error text must then appear after
  // the reader's prefix, with status 400 rather than the 413 used for size.
  req.set_body_source(std::make_shared<Broken>());
  auto t = buffered_body(req);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().status, 400);
  EXPECT_EQ(t.error().body, "Failed to buffer the request body: request body ended early");
}

// The reported length counts the bytes that still formed a valid start. In F0 90 28 BC the first
// two could begin a character and 28 cannot continue it, so it is 2 bytes from index 0. ED A0
// fails at once, because A0 after ED would encode a surrogate, so it is 1. Text that merely stops
// in mid-character is "incomplete" and gets no length.
TEST(SatelliteBody, Utf8ErrorsNameTheFirstBadSequence) {
  struct {
    std::string text;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", nullptr},
      {"plain ascii", nullptr},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
      {"\xef\xbf\xbd", nullptr},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x90\x28\xbc", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"xy\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // a surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  // When an error was expected but none came, "(valid)" stands in for it, so the comparison fails
  // with a readable message.
  for (const auto& c : cases) {
    auto e = utf8_error(c.text);
    if (!c.error)
      EXPECT_FALSE(e) << c.text;
    else
      EXPECT_EQ(e.value_or("(valid)"), c.error) << c.text;
  }
}

TEST(SatelliteBody, QueryMapDecodesAndTheLastValueWins) {
  Request req;
  // Splitting comes before decoding: %2B%26%3D becomes "+&=" without breaking the pair. A bare
  // plus turns into a space, the empty piece in "&&" is skipped, flag without "=" maps to "", and
  // the later a=3 replaces a=1.
  req.set_target("/x?a=1&b=two+words&a=3&&flag&c=%2B%26%3D&%C3%A9=%E2%82%AC");
  auto q = strict_query_map(req);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QueryMap{{"a", "3"}, {"b", "two words"}, {"c", "+&="}, {"flag", ""}, {"é", "€"}}));

  // A target without a query is a success with an empty map, not an error.
  req.set_target("/x");
  q = strict_query_map(req);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->empty());

  // One bad value and one bad name. The index counts within the decoded piece, not the whole
  // query, so %ff after "a=" is still at index 0.
  for (const char* bad : {"/x?a=%ff", "/x?%fe=1"}) {
    req.set_target(bad);
    q = strict_query_map(req);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().status, 400);
    EXPECT_EQ(q.error().body, "Failed to deserialize query string: invalid utf-8 sequence of 1 bytes from index 0");
  }
}

// The type must be application with the subtype json or one ending in +json, compared without
// regard to case and with outer blanks ignored. Parameters are checked as well: a trailing
// semicolon, a name without a value or an unclosed quote makes the whole field fail.
TEST(SatelliteBody, StrictJsonContentType) {
  struct {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"application/ld+json; profile=x", true},
      {" application/json ", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application json", false},
      {"json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strict_json_content_type(c.type), c.json) << c.type;
}

// Target of the record reader. The two optional members can be left out or, as label in the array
// row, be null; text and qr have to be present.
struct Split {
  std::string text;
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::string> label;
  bool qr = false;
};

// The smallest record that can fail, used as an element so that an error arises below the top
// level.
struct Inner {
  std::uint64_t n = 0;
};
struct Outer {
  std::vector<Inner> items;
  std::map<std::string, Inner> named;
};

// The order of these entries is part of the behaviour, because a body may also be an array read by
// position: ["hi",7,null,true] fills text, chunk_size, label and qr, and an error at [1] concerns
// chunk_size. "SplitReq" is the name callers see in messages. The qr entry is required although
// the struct gives it an initial value.
const qy::json::Record<Split>& split_record() {
  // Built once on first use and kept for the rest of the program, so the returned reference stays
  // valid.
  static const qy::json::Record<Split> r{"SplitReq",
                                          {
                                              qy::json::required("text", &Split::text),
                                              qy::json::optional("chunk_size", &Split::chunk_size),
                                              qy::json::optional("label", &Split::label),
                                              qy::json::required("qr", &Split::qr),
                                          }};
  return r;
}
const qy::json::Record<Inner>& inner_record() {
  static const qy::json::Record<Inner> r{"Inner", {qy::json::required("n", &Inner::n)}};
  return r;
}
// The same inner description serves the list's elements and the map's values, which lets a refusal
// name items[1].n or named.a b.n.
const qy::json::Record<Outer>& outer_record() {
  static const qy::json::Record<Outer> r{"Outer",
                                          {
                                              qy::json::with_default("items", &Outer::items, inner_record()),
                                              qy::json::with_default("named", &Outer::named, inner_record()),
                                          }};
  return r;
}

// The status tells how far the body got: 415 for the content type before any parsing, 400 for text
// that is not JSON, 422 for JSON of the wrong shape. Columns point to where the fault became
// certain. {"text":"hi"} is 13 characters long, and the missing qr is known only at its closing
// brace, column 13.
TEST(SatelliteBody, JsonRecordBodyRefusesWithTheMemberPath) {
  const std::string pre422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string pre400 = "Failed to parse the request body as JSON: ";
  struct {
    std::string type, body;
    int status;
    std::string text;  // the refusal, or the read text for 200
  } cases[] = {
      {"application/json", R"({"text":"hi","qr":true})", 200, "hi"},
      {"application/json; charset=utf-8", R"({"text":"hi","chunk_size":5,"qr":false})", 200, "hi"},
      {"application/json", R"(["hi",7,null,true])", 200, "hi"},
      {"", R"({"text":"hi","qr":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/json", R"({"text":"hi","qr":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"text":"hi","qr":)", 400, pre400 + "qr: EOF while parsing a value at line 1 column 18"},
      {"application/json", "nope", 400, pre400 + "expected ident at line 1 column 2"},
      {"application/json", R"({"text":"hi","qr":true} x)", 400, pre400 + "trailing characters at line 1 column 25"},
      {"application/json", R"({"text":"hi","qr":tru})", 400, pre400 + "qr: expected ident at line 1 column 22"},
      {"application/json", R"({"text":"hi"})", 422, pre422 + "missing field `qr` at line 1 column 13"},
      {"application/json", R"({"text":"hi","chunk_size":"5","qr":true})", 422,
       pre422 + "chunk_size: invalid type: string \"5\", expected u64 at line 1 column 29"},
      {"application/json", R"({"text":"hi","text":"again","qr":true})", 422,
       pre422 + "duplicate field `text` at line 1 column 19"},
      {"application/json", R"(["hi","x"])", 422, pre422 + "[1]: invalid type: string \"x\", expected u64 at line 1 column 9"},
      {"application/json", R"("hi")", 422, pre422 + "invalid type: string \"hi\", expected struct SplitReq at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto req = post(c.body, c.type);
    auto v = json_record_body(req, split_record());
    if (c.status == 200) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(v) << c.body << ": " << v.error().body;
      EXPECT_EQ(v->text, c.text);
      continue;
    }
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().status, c.status) << c.body;
    EXPECT_EQ(v.error().body, c.text) << c.body;
  }

  // Paths through arrays and maps.
  struct {
    std::string body, text;
  } nested[] = {
      {R"({"items":[{"n":1},{"n":"x"}]})", pre422 + "items[1].n: invalid type: string \"x\", expected u64 at line 1 column 26"},
      {R"({"items":[{"n":1},{}]})", pre422 + "items[1]: missing field `n` at line 1 column 20"},
      {R"({"named":{"a b":{"n":-1}}})", pre422 + "named.a b.n: invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"items":[{"n":1} {"n":2}]})", pre400 + "items: expected `,` or `]` at line 1 column 19"},
      {R"({"other":{"deep":[1,}})", pre400 + "other: expected value at line 1 column 21"},
  };
  // The prefix in each expected text separates 422 from 400, so the status needs no column. The
  // last row shows that an unknown member is still parsed for syntax, but its path stops at the
  // member's name, without "deep".
  for (const auto& c : nested) {
    auto req = post(c.body, "application/json");
    auto v = json_record_body(req, outer_record());
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().body, c.text) << c.body;
  }

  // Blanks alone are not JSON and would give 400 if they were parsed, so the 413 shows that the
  // size is settled first.
  auto req = post(std::string(2'097'153, ' '), "application/json");
  auto v = json_record_body(req, split_record());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().status, 413);
  EXPECT_EQ(v.error().body, "Failed to buffer the request body: length limit exceeded");
}

// ---- the cross-site refusal ------------------------------------------------

TEST(CrossSite, RefusesForeignPagesAndLetsLoopbackAndScriptsThrough) {
  // The configured public origin. A request naming it passes even though its own host is
  // different, with or without a trailing slash.
  const auto allowed = CrossOrigin::from_setting("https://paste.example.org");
  struct {
    const char* site;    // Sec-Fetch-Site, "" for none
    const char* origin;  // Origin, "" for none
    bool refused;
  } cases[] = {
      {"", "", false},  // curl, scripts
      {"same-origin", "", false},
      {"none", "", false},
      // Another program's page on this host, without a Host of its own.
      {"same-origin", "http://127.0.0.1:8842", true},
      {"same-site", "http://127.0.0.1:8090", true},
      {"cross-site", "http://localhost:8090", true},
      {"", "http://[::1]:8090", true},
      {"same-site", "", true},
      {"same-origin", "https://paste.example.org", false},  // through the configured proxy
      {"same-origin", "https://paste.example.org/", false},
      {"cross-site", "", true},
      {"Cross-Site", "https://evil.example", true},
      {"cross-site", "https://evil.example", true},
      {"", "https://evil.example", true},
      {"same-site", "https://www.example.org", true},
      {"", "null", true},
      {"cross-site", "null", true},
      {"", "http://127.0.0.1.evil.example", true},
  };
  for (const auto& c : cases) {
    Headers h;
    // Empty strings leave the field out instead of sending it empty, so the first row is a request
    // with neither field, as a command-line client sends it.
    if (*c.site) h.add("Sec-Fetch-Site", c.site);
    if (*c.origin) h.add("Origin", c.origin);
    auto req = Request::with_body("POST", "/run", "", h);
    EXPECT_EQ(is_cross_site(req, allowed), c.refused) << c.site << " " << c.origin;
    // Both entry points must agree on every row: one gives the verdict, the other a ready 403 or
    // nothing. The assertion stops the test on a mismatch, before the answer is inspected.
    auto no = refuse_cross_site(req, allowed);
    ASSERT_EQ(no.has_value(), c.refused) << c.site << " " << c.origin;
    if (no) {
      EXPECT_EQ(no->status, 403);
      EXPECT_EQ(no->body, "cross-site request refused");
    }
  }

  // Without a setting no foreign origin passes.
  Headers h;
  h.add("Origin", "https://paste.example.org");
  // The same origin passed above when the setting was handed in; here that argument is left out,
  // and the origin counts as foreign.
  EXPECT_TRUE(is_cross_site(Request::with_body("POST", "/run", "", h)));

  // Wraps a handler with the check. A request without the browser fields reaches it and gets
  // "started", while the foreign one gets the 403 in place of the handler's 200.
  Handler run = same_site_only([](Request&) { return Response::text(200, "started"); });
  auto ok = Request::with_body("POST", "/run", "");
  EXPECT_EQ(run(ok).body, "started");
  auto foreign = Request::with_body("POST", "/run", "", h);
  EXPECT_EQ(run(foreign).status, 403);
}

}  // namespace

namespace {

// A page's own post: its Origin names the Host it was served under. That
// passes only when the server's Host check let that Host through.
TEST(CrossSite, TheOwnPageOfAVettedHostPasses) {
  struct {
    const char* host;
    const char* origin;
    bool vetted;
    bool refused;
  } cases[] = {
      {"dash.example:18100", "http://dash.example:18100", true, false},
      {"Dash.Example:18100", "http://dash.example:18100", true, false},
      {"Dash.Example:18100", "https://dash.example:18100", true, false},  // through the proxy
      {"dash.example:18100", "https://dash.example", true, true},  // another port
      {"dash.example:18100", "http://dash.example:18100", false, true},  // the check was off
      {"dash.example:18100", "http://dash.example:9999", true, true},    // another origin of that host
      {"dash.example", "http://dash.example.evil:80", true, true},
      {"dash.example", "ftp://dash.example", true, true},
      {"dash.example", "null", true, true},
  };
  for (const auto& c : cases) {
    Headers h;
    h.add("Host", c.host);
    h.add("Origin", c.origin);
    // Kept the same in every row, so the outcome depends on Host, Origin and the flag alone, and
    // the refused rows show that this field by itself does not let a request pass.
    h.add("Sec-Fetch-Site", "same-origin");
    auto req = Request::with_body("POST", "/run", "", h);
    // Set by hand because no server runs its Host check here. The call below passes no configured
    // origin, so a row can pass only by matching its Host.
    req.host_vetted = c.vetted;
    EXPECT_EQ(is_cross_site(req), c.refused) << c.host << " " << c.origin << " " << c.vetted;
  }
}

}  // namespace
