// The front: the token rule, OPTIONS, 401 before 404, the cross-origin
// fields in both modes, the cross-site refusal, the body limit, and the
// shared readers.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumbrel/front.hpp"
#include "lumbrel/tests/support/pipelight.hpp"

namespace {

using lumbrel::testing::Fixture;
using qy::http::Headers;
using qy::http::Request;
using qy::http::Response;

// Builds one request in memory and passes it straight to the dispatcher, so a test needs no
// listening server. The fields are added in the order given, and body and fields may be left out.
Response call(const std::shared_ptr<lumbrel::App>& app, std::string method, std::string target,
              std::string body = {}, std::vector<std::pair<std::string, std::string>> fields = {}) {
  Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  Request req = Request::with_body(std::move(method), std::move(target), std::move(body), h);
  return lumbrel::dispatch(app, req);
}

// Turns a missing field into the visible text <absent>, so a table row can expect absence with the
// same string comparison as a value. A field that is present but empty still gives an empty string
// and stays distinct from a missing one.
std::string field(const Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string("<absent>");
}

TEST(LumbrelFront, TokenTable) {
  Fixture f;
  // The blank inside the token makes decoding matter: a form body has to carry it as + or %20,
  // while the header carries it as it stands.
  f.app->token = "s3cret A";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string target;
    std::string body;
    int status;
  };
  // A header that does not name the bearer scheme with a token does not end the check: the form
  // body is read next. There token=%733cret%20A gives s3cret A, since %73 is s and %20 a blank,
  // and s3cret+%41 gives the same. The identical text in the query counts for nothing and ends in
  // 401.
  std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer s3cret A"}}, "/api/pipelines", "", 200},
      {"upper-case scheme", {{"Authorization", "BEARER s3cret A"}}, "/api/pipelines", "", 200},
      {"extra blanks", {{"Authorization", "bearer    s3cret A  \t"}}, "/api/pipelines", "", 200},
      {"scheme alone falls through", {{"Authorization", "Bearer"}}, "/api/pipelines", "token=s3cret+A", 200},
      {"basic falls through", {{"Authorization", "Basic czNjcmV0"}}, "/api/pipelines", "token=%733cret%20A", 200},
      {"form field with %41", {}, "/api/pipelines", "x=1&token=s3cret+%41", 200},
      {"query token refused", {}, "/api/pipelines?token=s3cret+A", "", 401},
      {"last byte wrong", {{"Authorization", "Bearer s3cret B"}}, "/api/pipelines", "", 401},
      {"one byte extra", {{"Authorization", "Bearer s3cret AA"}}, "/api/pipelines", "", 401},
      {"none", {}, "/api/pipelines", "", 401},
      {"non-ASCII header ignored", {{"Authorization", "Bearer s3cret A\xc3\xa9"}}, "/api/pipelines", "", 401},
  };
  for (const auto& c : cases) {
    // The method is GET even for rows that carry a form body, so the token is looked up in the
    // body whatever the method's usual use of one.
    auto r = call(f.app, "GET", c.target, c.body, c.fields);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\n  \"error\": \"missing or wrong token\"\n}") << c.what;
    }
  }
}

TEST(LumbrelFront, OpenPathsOptionsAnd401Before404) {
  Fixture f;
  f.app->token = "t";
  for (std::string p : {"/health/", "/health"}) EXPECT_EQ(call(f.app, "GET", p).status, 200) << p;
  EXPECT_EQ(call(f.app, "GET", "//health").status, 401);  // inner runs of "/" stay
  // Trailing slashes are dropped, so // comes down to the root page, which is open. //health keeps
  // its leading pair and therefore does not match the open path.
  EXPECT_EQ(call(f.app, "GET", "//").status, 200);
  EXPECT_EQ(call(f.app, "GET", "/api/ui/").status, 200);  // the page needs no token
  // The root is open for GET but not for POST, so a path alone does not decide whether the token
  // is needed.
  EXPECT_EQ(call(f.app, "POST", "/").status, 401);
  // The request carries no token although one is set. Browsers send a preflight without
  // credentials, so a 401 here would block the cross-origin calls that the fields below permit.
  auto opt = call(f.app, "OPTIONS", "/api/anything");
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(field(opt, "access-control-allow-origin"), "*");
  EXPECT_EQ(field(opt, "access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(field(opt, "access-control-allow-headers"), "Content-Type, Authorization");
  // The token rule runs before the route table: without the token an unknown path looks like a
  // protected one, and 404 with the list of paths appears once the token is given.
  EXPECT_EQ(call(f.app, "GET", "/nowhere").status, 401);
  auto nf = call(f.app, "GET", "/nowhere", "", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(nf.status, 404);
  auto j = nlohmann::json::parse(nf.body);
  EXPECT_EQ(j["error"], "not found");
  // An ASSERT, because the fixed indexes below mean nothing if the list has another length.
  // /health stands at both ends of it, so the entries are not distinct.
  ASSERT_EQ(j["paths"].size(), 12u);
  EXPECT_EQ(j["paths"][0], "/health");
  EXPECT_EQ(j["paths"][4], "/api/pipelines/<name>/run  (POST)");
  EXPECT_EQ(j["paths"][11], "/health");
  // Open service: the route table at once.
  f.app->token.clear();
  EXPECT_EQ(call(f.app, "GET", "/nowhere").status, 404);
  EXPECT_EQ(call(f.app, "HEAD", "/").status, 404);
}

TEST(LumbrelFront, AKnownPathAskedWithAnotherMethodIs405WithAllow) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // "<absent>": none
  };
  // The Allow value follows the full route: /api/pipelines/build takes GET and HEAD, its run takes
  // POST alone. A pipeline that is not declared, or an unknown last segment, gives 404 without
  // Allow, and so does an unknown path. The last row shows that a successful answer carries no
  // Allow either.
  const Case cases[] = {
      {"POST", "/health", 405, "GET, HEAD"},
      {"PUT", "/", 405, "GET, HEAD, POST"},
      {"DELETE", "/api/ui", 405, "GET, HEAD, POST"},
      {"DELETE", "/api/pipelines", 405, "GET, HEAD"},
      {"PUT", "/api/pipelines/build", 405, "GET, HEAD"},
      {"GET", "/api/pipelines/build/run", 405, "POST"},
      {"GET", "/api/pipelines/build/publish", 405, "POST"},
      {"POST", "/api/pipelines/build/logs", 405, "GET, HEAD"},
      {"PATCH", "/api/approvals", 405, "GET, HEAD, POST"},
      {"TRACE", "/api/pipelines/nope", 404, "<absent>"},
      {"PUT", "/api/pipelines/build/other", 404, "<absent>"},
      {"PUT", "/nowhere", 404, "<absent>"},
      {"GET", "/api/pipelines", 200, "<absent>"},
  };
  for (const auto& c : cases) {
    auto r = call(f.app, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(field(r, "allow"), c.allow) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.body, "{\n  \"error\": \"method not allowed\"\n}") << c.target;
    }
  }
}

TEST(LumbrelFront, OriginTableForBothModes) {
  Fixture f;
  struct Case {
    std::string token;
    std::string origin;  // empty: none sent
    std::string allow_origin;
    std::string vary;
  };
  // With a token set the answer is * for every row and does not depend on Origin, so Vary is left
  // out. Without one, a loopback origin with a port is echoed back and others get nothing. Vary
  // goes out in the refused rows too, so that a cache does not reuse one origin's answer for
  // another. The host is compared whole: 127.0.0.1.evil.example begins like a loopback address and
  // is still refused.
  std::vector<Case> cases = {
      {"t", "", "*", "<absent>"},
      {"t", "https://evil.example", "*", "<absent>"},
      {"", "", "<absent>", "origin"},
      {"", "http://127.0.0.1:8090", "http://127.0.0.1:8090", "origin"},
      {"", "http://localhost:3000", "http://localhost:3000", "origin"},
      {"", "http://[::1]:8091", "http://[::1]:8091", "origin"},
      {"", "https://evil.example", "<absent>", "origin"},
      {"", "http://127.0.0.1.evil.example:80", "<absent>", "origin"},
      {"", "http://localhost", "<absent>", "origin"},
      {"", "null", "<absent>", "origin"},
  };
  for (const auto& c : cases) {
    // One app serves both modes, since the token is read again for each request.
    f.app->token = c.token;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.origin.empty()) fields.push_back({"Origin", c.origin});
    if (!c.token.empty()) fields.push_back({"Authorization", "Bearer t"});
    auto r = call(f.app, "GET", "/health", "", fields);
    EXPECT_EQ(field(r, "access-control-allow-origin"), c.allow_origin) << c.token << " " << c.origin;
    EXPECT_EQ(field(r, "vary"), c.vary) << c.token << " " << c.origin;
    EXPECT_EQ(field(r, "access-control-allow-methods"), "GET, POST, OPTIONS");
  }
}

TEST(LumbrelFront, CrossSitePostAndBodyLimit) {
  Fixture f(lumbrel::testing::FakeProgram(lumbrel::testing::FakeReply().sleeps(std::chrono::seconds(5))));
  auto r = call(f.app, "POST", "/api/pipelines/build/run", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\n  \"error\": \"cross-site request refused\"\n}");
  // Either sign is enough by itself: here no Origin is sent, and Sec-Fetch-Site alone brings the
  // refusal.
  r = call(f.app, "POST", "/api/pipelines/build/run", "", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(f.app->snapshot("build")["state"], "never run");

  f.app->token = "t";
  // The limit is 2 * 1024 * 1024 = 2,097,152 bytes and is itself allowed; one byte more gives 413.
  // No token is sent, yet the answer is 405 and not 401, so /health is open to POST as far as the
  // token rule goes.
  EXPECT_EQ(call(f.app, "POST", "/health", std::string(2'097'152, 'a')).status, 405);  // read whole, then refused
  auto big = call(f.app, "POST", "/health", std::string(2'097'153, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // The 413 is plain text and lacks the cross-origin field that other answers carry while a token
  // is set.
  EXPECT_EQ(field(big, "access-control-allow-origin"), "<absent>");
}

TEST(LumbrelFront, Readers) {
  using lumbrel::percent_decode;
  // An escape cut short stays as it was written instead of being dropped or reported.
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("%41%4a"), "AJ");
  // Escapes become bytes first and the bytes are then read as UTF-8, so three escapes make one
  // character. A lone ff is not valid UTF-8 and turns into the replacement character.
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\u20ac");
  EXPECT_EQ(percent_decode("%ff"), "\ufffd");
  EXPECT_EQ(percent_decode("a+b"), "a b");
  EXPECT_EQ(lumbrel::url_encode(" /\u20ac-._~"), "%20%2F%E2%82%AC-._~");
  // A repeated key keeps its last value, and a piece without = is left out altogether.
  auto form = lumbrel::form_map("a=1&b&a=2&c=%20");
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"a", "2"}, {"c", " "}}));
  EXPECT_EQ(lumbrel::head(std::string(2000, 'x'), 2000), std::string(2000, 'x'));
  EXPECT_EQ(lumbrel::head(std::string(2001, 'x'), 2000), std::string(2000, 'x') + "\n\u2026 1 bytes cut");
  // The limit counts bytes. 1999 + 3 makes 2002, and a cut at 2000 would split the euro sign, so
  // the cut moves back to 1999 and reports all 3 bytes.
  EXPECT_EQ(lumbrel::head(std::string(1999, 'x') + "\u20ac", 2000), std::string(1999, 'x') + "\n\u2026 3 bytes cut");
  // 1000 is not a three-digit status, so the reader answers 500 in its place.
  EXPECT_EQ(lumbrel::json_response(1000, nlohmann::json::object()).status, 500);
  EXPECT_EQ(lumbrel::json_response(200, {{"b", 1}, {"a", nlohmann::json::array()}}).body,
            "{\n  \"a\": [],\n  \"b\": 1\n}");
  // JSON that is not an object reads as an empty object, and a field that is not a string reads as
  // empty text, so callers can look fields up without checking types.
  EXPECT_EQ(lumbrel::json_body("[1]"), nlohmann::json::object());
  EXPECT_EQ(lumbrel::str_field(nlohmann::json{{"k", 1}}, "k"), "");
  auto split = lumbrel::split_headers("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "HTTP/1.1 200 OK\r\nA: b");
  EXPECT_EQ(split->second, "body");
  // Three of the four separator bytes are not enough; without the full blank line there is no
  // split.
  EXPECT_FALSE(lumbrel::split_headers("\r\n\r"));
  EXPECT_EQ(lumbrel::py_repr("it's"), "'it\\'s'");
  EXPECT_EQ(lumbrel::segments(lumbrel::normalised_path("/api//pipelines/")),
            (std::vector<std::string>{"api", "pipelines"}));
}

}  // namespace
