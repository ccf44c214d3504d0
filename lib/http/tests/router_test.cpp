/*
 * Checks how a method and path find their handler, and what the App puts around that: cross-origin
 * answers first, then the guard, then the matched route. The tests call handle() directly on a
 * Router or an App, without a socket. Handlers made by says() answer with their name and the
 * parameters they were given, so the body shows both which route ran and what it captured. The
 * last test covers the layer beneath, where a request target is split into path and query.
 */
#include "lib/http/router.hpp"

#include <gtest/gtest.h>

#include "lib/http/tests/says.hpp"

using namespace qy::http;

namespace {

using qy::http::testing::says;

// The plain profile: no HEAD on GET, no 405 for single-method routes.
Router table() {
  // Routes are tried in the order they are added, so a literal such as /ipfs/download has to come
  // before /ipfs/{cid}, which would match it too.
  Router r(RouterOptions{});
  r.get("/", says("root"));
  r.get("/ipfs/download", says("download"));
  r.get("/ipfs/{cid}", says("gateway"));
  // A {tail:.*} parameter takes the rest of the path, slashes included, and may be empty: /ipfs/x/
  // lands here with an empty tail, while /ipfs/x has no second slash and stays with the route
  // above.
  r.get("/ipfs/{cid}/{tail:.*}", says("gateway-tail"));
  r.get("/api/ports/assignments", says("assignments"));
  r.get("/api/ports/{name}", says("port"));
  // A literal for POST only, ahead of a parameter route for GET: the method is part of the match,
  // so a GET of this path goes on to the next row with id=scan.
  r.post("/api/priority/scan", says("scan"));
  r.get("/api/priority/{id}", says("priority"));
  r.post("/api/tiles/reload", says("reload"));
  r.get("/api/tiles/session", says("session"));
  // A resource owns its path for the methods it lacks as well: PATCH is answered 405 here, where a
  // single-method route of this profile would let the request fall through to 404.
  r.resource("/api/tiles/{name}", {{"GET", says("one")}, {"PUT", says("publish")}, {"DELETE", says("unpublish")}});
  r.get("/tile/ipfs", says("ipfs-tile"));
  r.get("/tile/ipfs/status", says("ipfs-status"));
  r.get("/tile/{mount}", says("mount"));
  r.resource("/tile/{mount}/{tail:.*}", {{"GET", says("render")}, {"POST", says("render")}});
  r.get("/pad", says("pad"));
  r.get("/pad/", says("pad"));
  // The option turns HEAD on for this one route; /pad has none, so HEAD there is a 404.
  r.get("/headable", says("headable"), RouteOptions{.serve_head = true});
  // The expression must cover the whole segment: 42 matches, 4a doesn't.
  r.get("/n/{id:[0-9]+}", says("number"));
  return r;
}

// One request and the answer expected for it; the path is given as the raw target, so it may hold
// escapes or the absolute form.
struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;  // "" for an empty answer
};

// Runs every case through handle (a Router or an App) and checks the answer.
template <class Handles, std::size_t N>
void expect_answers(const Handles& h, const Case (&cases)[N]) {
  for (const auto& c : cases) {
    // A fresh request for each case, so parameters captured by one match can't show up in the
    // next.
    auto req = Request::with_body(c.method, c.path, "");
    auto res = h.handle(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, MatchesInRegistrationOrderWithMethodsAndResources) {
  const Router r = table();
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/ipfs/download", 200, "download"},
      {"GET", "/ipfs/bafkreiabc", 200, "gateway|cid=bafkreiabc"},
      {"GET", "/ipfs/bafkreiabc/a/b.txt", 200, "gateway-tail|cid=bafkreiabc|tail=a/b.txt"},
      {"GET", "/ipfs/bafkreiabc/", 200, "gateway-tail|cid=bafkreiabc|tail="},
      {"GET", "/api/ports/assignments", 200, "assignments"},
      {"GET", "/api/ports/web", 200, "port|name=web"},
      // POST-only row lets a GET fall through to the parameter route.
      {"GET", "/api/priority/scan", 200, "priority|id=scan"},
      {"POST", "/api/priority/scan", 200, "scan"},
      {"POST", "/api/tiles/reload", 200, "reload"},
      {"GET", "/api/tiles/session", 200, "session"},
      {"PUT", "/api/tiles/reload", 200, "publish|name=reload"},
      {"DELETE", "/api/tiles/session", 200, "unpublish|name=session"},
      {"PATCH", "/api/tiles/foo", 405, ""},
      {"GET", "/api/tiles/", 404, ""},
      {"GET", "/tile/ipfs", 200, "ipfs-tile"},
      {"GET", "/tile/ipfs/status", 200, "ipfs-status"},
      {"GET", "/tile/other/status", 200, "render|mount=other|tail=status"},
      {"DELETE", "/tile/other/status", 405, ""},
      {"GET", "/tile/abc", 200, "mount|mount=abc"},
      {"GET", "/tile/abc/", 200, "render|mount=abc|tail="},
      {"POST", "/tile/abc", 404, ""},
      {"GET", "/pad", 200, "pad"},
      {"GET", "/pad/", 200, "pad"},
      // No slash rewriting, no collapsing.
      {"GET", "/pad//", 404, ""},
      {"GET", "//pad", 404, ""},
      {"GET", "/nothing/here", 404, ""},
      {"GET", "*", 404, ""},
      // Encoded slash stays inside the value; encoded letters never match a literal.
      {"GET", "/ipfs/a%2Fb", 200, "gateway|cid=a/b"},
      {"GET", "/ipfs/%64ownload", 200, "gateway|cid=download"},
      {"GET", "/api/ports/%61ssignments", 200, "port|name=assignments"},
      {"GET", "/tile/m/x%20y/z", 200, "render|mount=m|tail=x y/z"},
      // HEAD only where a route asks for it.
      {"HEAD", "/pad", 404, ""},
      {"HEAD", "/headable", 200, "headable"},
      {"HEAD", "/tile/abc/x", 405, ""},
      {"GET", "/n/42", 200, "number|id=42"},
      {"GET", "/n/4a", 404, ""},
  };
  // POST /tile/abc shows the two kinds of miss: /tile/{mount} takes only GET, and the resource
  // behind it needs a slash after the mount, so nothing claims the path and it is a 404. DELETE
  // /tile/other/status does reach that resource, which lacks the method, and gets 405.
  expect_answers(r, cases);
  // The router leaves the body in a HEAD answer, as the /headable row shows; this flag is how the
  // match tells its user that HEAD was asked of a GET route.
  EXPECT_TRUE(r.match("HEAD", "/headable").head);
}

TEST(Router, RefusesBadPatterns) {
  Router r;
  // In order: no leading slash, an unclosed brace, a parameter after literal text in its segment,
  // a tail that is not last, a parameter without a name, and an expression that doesn't compile.
  // Each is refused when the route is added, before any request is served.
  for (const char* p : {"nope", "/a/{x", "/a/b{x}", "/{tail:.*}/more", "/{}", "/{x:(}"})
    EXPECT_THROW(r.get(p, says("x")), std::invalid_argument) << p;
}

TEST(App, CrossOriginLayerAnswersPreflightsAndWrapsTheGuard) {
  // Built without RouterOptions, unlike table() above: here GET routes take HEAD too and a wrong
  // method on a single-method route gives 405, which the last request of this test relies on.
  Router r;
  r.post("/upgrade", says("upgraded"));
  r.get("/open", says("open"));
  App app(std::move(r));
  app.set_cross_origin(CrossOrigin::from_setting("https://a.example, http://b.example"));
  int guard_calls = 0;
  // A response returned by the guard ends the request; nullopt lets it go on to the route.
  app.set_guard([&](const Request& q) -> std::optional<Response> {
    ++guard_calls;
    if (q.path == "/upgrade") return Response::text(401, "no").header("x-tile-auth", "required");
    return std::nullopt;
  });

  // An OPTIONS request with both Origin and Access-Control-Request-Method is a preflight. It is
  // answered before the guard, because browsers send it without credentials and a 401 would block
  // the real request after it. The answer repeats the method and fields that were asked for.
  Headers pre;
  pre.add("Origin", "https://a.example");
  pre.add("Access-Control-Request-Method", "DELETE");
  pre.add("Access-Control-Request-Headers", "x-custom, content-type");
  auto q = Request::with_body("OPTIONS", "/upgrade", "", pre);
  auto res = app.handle(q);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "https://a.example");
  EXPECT_EQ(res.headers.get("access-control-allow-methods"), "DELETE");
  EXPECT_EQ(res.headers.get("access-control-allow-headers"), "x-custom, content-type");
  EXPECT_EQ(res.headers.get("access-control-max-age"), "3600");
  EXPECT_FALSE(res.headers.has("access-control-allow-credentials"));
  EXPECT_EQ(guard_calls, 0);

  Headers origin;
  origin.add("Origin", "http://b.example");
  auto refused = Request::with_body("POST", "/upgrade", "", origin);
  res = app.handle(refused);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.headers.get("x-tile-auth"), "required");
  // The guard's refusal carries the cross-origin field as well, since without it the calling page
  // could not read the 401.
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "http://b.example");

  auto open = Request::with_body("GET", "/open", "", origin);
  res = app.handle(open);
  EXPECT_EQ(res.body, "open");
  // The answer depends on the Origin field, and Vary tells caches to keep one copy per origin.
  EXPECT_EQ(res.headers.get("vary"), "Origin");

  // OPTIONS without the preflight fields is routed like any request: a
  // known path asked with a method it lacks.
  auto plain = Request::with_body("OPTIONS", "/open", "");
  res = app.handle(plain);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("allow"), "GET, HEAD");
  // The POST, the GET and the plain OPTIONS each met the guard once; the preflight did not.
  EXPECT_EQ(guard_calls, 3);
}

// The server matches once to know where a request runs and hands that
// match on: it runs after the guard, which still sees no parameters.
TEST(App, RunsTheMatchMadeBeforehandAfterTheGuard) {
  Router r;
  r.get("/items/{id}", [](Request& q) { return Response::text(200, "item " + std::string(*q.param("id"))); });
  App app(std::move(r));
  // The parameter count the guard sees on each call. It must be 0 even though the match was made
  // earlier, so captured values may be put in the request only after the guard has passed it.
  std::vector<std::size_t> params_seen;
  app.set_guard([&](const Request& q) -> std::optional<Response> {
    params_seen.push_back(q.params.size());
    if (q.path == "/items/locked") return Response::text(403, "locked");
    return std::nullopt;
  });
  // The order counts: set_target fills the path that match() reads, and the match is then moved
  // into handle().
  auto run = [&](const std::string& target) {
    Request q;
    q.method = "GET";
    q.set_target(target);
    auto m = app.router().match(q.method, q.path);
    return app.handle(q, std::move(m));
  };
  auto res = run("/items/a%20b");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "item a b");
  res = run("/items/locked");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "locked");
  res = run("/nothing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
  // Three entries, so the guard also ran for /nothing, where there was no match to hand on.
  EXPECT_EQ(params_seen, (std::vector<std::size_t>{0, 0, 0}));
}

TEST(App, EncodingTricksNeverSlipPastTheGuard) {
  // The guard compares the same raw path the router matches, so a request
  // either meets the guard or reaches no guarded handler.
  Router r;
  r.post("/upgrade", says("upgraded"));
  r.post("/plugin/{name}/{id}", says("plugin"));
  r.resource("/api/tiles/{name}", {{"PUT", says("publish")}});
  r.post("/api/tiles/reload", says("reload"));
  App app(std::move(r));
  app.set_guard([](const Request& q) -> std::optional<Response> {
    const std::string& p = q.path;
    // The guard spells out raw paths, and "/upgrade/" is listed although no route has it. An
    // escaped spelling passes this test, which holds only as long as the router doesn't decode a
    // path before comparing it with a literal.
    bool guarded = p == "/upgrade" || p == "/upgrade/" || p.starts_with("/plugin/") || p == "/api/tiles/reload";
    if (guarded) return Response::text(401, "refused");
    return std::nullopt;
  });
  const Case cases[] = {
      {"POST", "/upgrade", 401, "refused"},
      {"POST", "/%75pgrade", 404, ""},
      {"POST", "/upgrade%2F", 404, ""},
      {"POST", "http://h.example/upgrade", 401, "refused"},
      {"POST", "/plugin/a/b", 401, "refused"},
      {"POST", "/%70lugin/a/b", 404, ""},
      {"POST", "/plugin%2Fa/b", 404, ""},
      {"POST", "/x/../plugin/a/b", 404, ""},
      {"POST", "/api/tiles/reload", 401, "refused"},
      {"POST", "/api/tiles/%72eload", 405, ""},
      {"POST", "/api/tiles/reload%2F", 405, ""},
  };
  // POST /api/tiles/%72eload passes the guard but doesn't equal the literal "reload" either; it
  // falls to the {name} resource, which has only PUT, and gets 405. The "/x/../" row is a 404
  // because dot segments are not resolved.
  expect_answers(app, cases);
}

}  // namespace

namespace {

TEST(Request, TargetSplitsIntoRawPathAndQuery) {
  struct {
    const char *target, *path, *query;
  } cases[] = {
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a%2Fb", "/a%2Fb", ""},
      {"/a#frag", "/a", ""},
      // Absolute form reaches the router (and guards) as its path.
      {"http://h.example/upgrade?x=1", "/upgrade", "x=1"},
      {"http://h.example", "/", ""},
      {"http://h.example?q", "/", "q"},
      {"*", "*", ""},
  };
  // The path keeps its escapes, so %2F stays distinct from a slash until the router captures a
  // parameter. A fragment is cut off, and an absolute target without a path becomes "/".
  for (auto& c : cases) {
    Request r;
    r.set_target(c.target);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
  Request q;
  q.set_target("/s?q=a+b%21&page=2&q=second");
  // A repeated name gives its first value, with + read as a space and %21 as an exclamation mark;
  // query_pairs() keeps all three pairs, the duplicate included.
  EXPECT_EQ(q.query_value("q"), "a b!");
  EXPECT_EQ(q.query_pairs().size(), 3u);
  Headers h;
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  // Field names compare without regard to case, so both lines are one field: get() returns the
  // first value, all() returns both.
  EXPECT_EQ(h.get("X-MULTI"), "1");
  EXPECT_EQ(h.all("x-multi").size(), 2u);
}

}  // namespace
