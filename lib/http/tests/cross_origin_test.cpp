/*
 * Checks which web origins may read a server's answers, put its pages in a frame or make it act,
 * mostly as tables of inputs with the expected decision. Functions on origins are called directly,
 * while reading and framing go through an App that handles requests built in memory, so the
 * headers are those a browser would get. Setting strings become a CrossOrigin list, which the App
 * and the cross-site decision then consult. Many rows differ from an allowed one by a single
 * detail, such as port, scheme or trailing text.
 */
#include "lib/http/cross_origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/allowed_hosts.hpp"
#include "lib/http/cross_site.hpp"
#include "lib/http/router.hpp"

using namespace qy::http;

namespace {

TEST(CrossOrigin, LoopbackOrigins) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1", true},          {"http://127.0.0.1:8090", true},
      {"https://127.1.2.3:443", true},     {"http://127.255.255.255", true},
      {"http://localhost:5173", true},     {"HTTP://LOCALHOST", true},
      {"http://[::1]:8080", true},         {"https://[::1]", true},
      {"http://128.0.0.1", false},         {"http://127.0.0.256", false},
      {"http://127.0.0", false},           {"http://127.0.0.1.evil.test", false},
      {"http://localhost.evil.test", false}, {"http://evil.test?localhost", false},
      {"http://127.0.0.1@evil.test", false}, {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:", false},        {"http://127.0.0.1/path", false},
      {"ftp://127.0.0.1", false},          {"null", false},
      {"http://[::2]", false},             {"http://[::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;
}

// Answers and preflights for one origin under one setting.
struct Seen {
  // nullopt means that the header was absent, which is how a refusal shows.
  std::optional<std::string> answer, preflight;
};
// Asks one new App twice with the same Origin: a GET, then the OPTIONS preflight that a browser
// sends before a cross-origin request that needs permission. The shared rules are checked here, so
// every row of the table below covers them too.
Seen through(const char* setting, const char* origin) {
  Router r;
  r.get("/rooms", [](Request&) { return Response::text(200, "invite codes"); });
  App app(std::move(r));
  app.set_cross_origin(CrossOrigin::from_setting(setting));
  Headers h;
  h.add("Origin", origin);
  auto get = Request::with_body("GET", "/rooms", "", h);
  Response a = app.handle(get);
  h.add("Access-Control-Request-Method", "POST");
  auto pre = Request::with_body("OPTIONS", "/rooms", "", h);
  Response p = app.handle(pre);
  // Expected for refused origins as well: without it a cache could hand the answer made for one
  // origin to another.
  EXPECT_EQ(a.headers.get("vary").value_or(""), "Origin") << origin;
  // A refused preflight is still a 200; the browser stops because the allowing header is missing,
  // not because of the status.
  EXPECT_EQ(p.status, 200) << origin;
  // The headers are read as views, and the responses end with this function, so the text is copied
  // into strings before returning.
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  return {text(a.headers.get("access-control-allow-origin")), text(p.headers.get("access-control-allow-origin"))};
}

TEST(CrossOrigin, OnlyAllowedOriginsMayRead) {
  struct Case {
    const char* setting;
    const char* origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", "https://evil.test", false},
      // Another program on this host is a stranger too.
      {"", "http://127.0.0.1:3000", false},
      {"", "http://localhost:1", false},
      {"", "http://[::1]:9", false},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000", true},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3001", false},
      {"http://127.0.0.1:3000", "http://localhost:3000", false},
      {"HTTPS://App.Example:443/", "https://app.example", true},
      {"https://app.example", "https://app.example", true},
      {" https://app.example/ , http://b.example:81", "http://b.example:81", true},
      {"https://app.example", "https://app.example:444", false},
      {"https://app.example", "https://evil.test", false},
      {"https://app.example,*", "https://evil.test", true},
      {",,", "https://evil.test", false},
  };
  for (const auto& c : cases) {
    Seen s = through(c.setting, c.origin);
    if (c.allowed) {
      // The answer names the asking origin itself, even where a star let it in.
      EXPECT_EQ(s.answer.value_or("-"), c.origin) << c.setting << " / " << c.origin;
      EXPECT_EQ(s.preflight.value_or("-"), c.origin) << c.setting << " / " << c.origin;
    } else {
      EXPECT_FALSE(s.answer) << c.setting << " / " << c.origin;
      EXPECT_FALSE(s.preflight) << c.setting << " / " << c.origin;
    }
  }
}

// The pages of the names a program answers under may read it too: any port,
// http or https, no other text around the host.
TEST(CrossOrigin, WithHostsAllowsTheListedNames) {
  // Only the host part of an entry counts here: 8443 is listed, yet port 8080 is allowed.
  const CrossOrigin c = CrossOrigin().with_hosts(AllowedHosts::from_setting("X_ALLOWED_HOSTS", "Dash.Example:8443, [fd00::1]"));
  struct Case {
    const char* origin;
    bool allowed;
  };
  // Unlike a setting entry, an Origin value is not tidied up, so a trailing slash is enough to
  // refuse it. Letter case in the host still does not matter.
  const std::vector<Case> cases = {
      {"https://dash.example", true},        {"http://DASH.example:8080", true},
      {"https://dash.example:443/", false},  {"http://[fd00::1]:81", true},
      {"http://127.0.0.1:9", false},         {"http://evil.example", false},
      {"http://dash.example.evil.example", false}, {"http://evil.example?dash.example", false},
      {"http://dash.example@evil.example", false}, {"http://x@dash.example", false},
      {"http://dash.example/x", false},      {"http://dash.example:99999", false},
      {"ftp://dash.example", false},         {"dash.example", false},
      {"null", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.allows(k.origin), k.allowed) << k.origin;
  // An empty list does not know the name, so the permissions above come from with_hosts alone.
  EXPECT_FALSE(CrossOrigin().allows("https://dash.example"));
}

// Every answer of an App says which pages may frame it: its own and the
// origins its list names; X-Frame-Options where its own pages are all.
TEST(Framing, EveryAnswerNamesWhoMayFrameIt) {
  struct Case {
    const char* name;
    // The list given to set_framing, separate from the App's reading list, which this loop sets to
    // none.
    CrossOrigin framers;
    const char* policy;
    // X-Frame-Options can say SAMEORIGIN but cannot list further origins, so it is left out as
    // soon as the policy names others; otherwise it would contradict them.
    const char* frame_options;  // "" for none
  };
  const std::vector<Case> cases = {
      {"none listed", CrossOrigin(), "frame-ancestors 'self'", "SAMEORIGIN"},
      {"no layer", CrossOrigin::none(), "frame-ancestors 'self'", "SAMEORIGIN"},
      {"listed", CrossOrigin::from_setting(" HTTP://127.0.0.1:8090/, https://dash.example:443"),
       "frame-ancestors 'self' http://127.0.0.1:8090 https://dash.example", ""},
      {"every origin", CrossOrigin::from_setting("*"), "frame-ancestors 'self' *", ""},
      // An entry that is no origin would change the policy: it goes.
      {"not origins", CrossOrigin::from_setting("'unsafe-inline', http://a.example; script-src *, null"),
       "frame-ancestors 'self'", "SAMEORIGIN"},
      {"names of the Host check",
       CrossOrigin().with_hosts(AllowedHosts::from_setting("X_ALLOWED_HOSTS", "Dash.Example:8443, [fd00::1]")),
       "frame-ancestors 'self' http://dash.example:* https://dash.example:*", ""},
  };
  for (const auto& c : cases) {
    Router r;
    r.get("/page", [](Request&) { return Response::html(200, "<p>a page</p>"); });
    r.get("/sandboxed", [](Request&) {
      return Response::html(200, "<p>x</p>").header("Content-Security-Policy", "sandbox");
    });
    r.get("/own", [](Request&) {
      return Response::html(200, "<p>x</p>")
          .header("Content-Security-Policy", "frame-ancestors 'none'")
          .header("X-Frame-Options", "DENY");
    });
    App app(std::move(r), CrossOrigin::none());
    app.set_framing(c.framers);
    // No route exists for /missing, so this also covers the App's own 404 answer.
    for (const char* path : {"/page", "/missing"}) {
      auto req = Request::with_body("GET", path, "");
      auto res = app.handle(req);
      // Comparing the full list of values shows that the policy was added once, not twice.
      EXPECT_EQ(res.headers.all("content-security-policy"), std::vector<std::string_view>{c.policy}) << c.name << path;
      EXPECT_EQ(res.headers.get("x-frame-options").value_or(""), c.frame_options) << c.name << path;
    }
    // A policy of the handler's own stays, beside the framing one.
    auto req = Request::with_body("GET", "/sandboxed", "");
    auto res = app.handle(req);
    // Browsers enforce every policy they receive, so the two stand side by side and neither
    // weakens the other.
    EXPECT_EQ(res.headers.all("content-security-policy"), (std::vector<std::string_view>{"sandbox", c.policy})) << c.name;
    // One that says who may frame it is the handler's to say.
    auto own_req = Request::with_body("GET", "/own", "");
    auto own = app.handle(own_req);
    // The handler's frame-ancestors keeps the App from adding its own, and DENY is not joined by a
    // SAMEORIGIN.
    EXPECT_EQ(own.headers.all("content-security-policy"), std::vector<std::string_view>{"frame-ancestors 'none'"})
        << c.name;
    EXPECT_EQ(own.headers.all("x-frame-options"), std::vector<std::string_view>{"DENY"}) << c.name;
  }
  // By default the App's cross-origin list frames, as it reads.
  Router r;
  r.get("/page", [](Request&) { return Response::html(200, "x"); });
  // set_framing is not called here, so the list given to the constructor decides who may frame.
  App app(std::move(r), CrossOrigin::from_setting("http://127.0.0.1:8090"));
  auto req = Request::with_body("GET", "/page", "");
  EXPECT_EQ(app.handle(req).headers.get("content-security-policy").value_or(""),
            "frame-ancestors 'self' http://127.0.0.1:8090");
}

TEST(CrossOrigin, PageOrigins) {
  EXPECT_EQ(page_origins("http://127.0.0.1:8090"), "http://127.0.0.1:8090,http://localhost:8090");
  EXPECT_EQ(page_origins(" http://LocalHost:8090/pastebin/ "), "http://localhost:8090,http://127.0.0.1:8090");
  EXPECT_EQ(page_origins("https://paste.example.org/pastebin?x"), "https://paste.example.org");
  EXPECT_EQ(page_origins("http://127.0.0.10:8090"), "http://127.0.0.10:8090");
  EXPECT_EQ(page_origins("http://user@127.0.0.1:8090"), "");
  EXPECT_EQ(page_origins("paste.example.org"), "");
  // Ties the constant to the function: expanding its first entry must give the whole list again,
  // so changing one requires changing the other.
  EXPECT_EQ(page_origins(kPasteServerPages.substr(0, kPasteServerPages.find(','))), kPasteServerPages);
}

TEST(CrossOrigin, NormalOrigins) {
  // A port is dropped only when it is the default of its own scheme: 80 goes for http but stays
  // for https.
  EXPECT_EQ(normal_origin("HTTP://LocalHost:80"), "http://localhost");
  EXPECT_EQ(normal_origin("https://a.example:443"), "https://a.example");
  EXPECT_EQ(normal_origin("https://a.example:80"), "https://a.example:80");
  EXPECT_EQ(normal_origin("http://[::1]:8090"), "http://[::1]:8090");
  EXPECT_EQ(normal_origin("http://a.example/x"), std::nullopt);
  EXPECT_EQ(normal_origin("null"), std::nullopt);
}

// The cross-site decision: the own origin is exactly "http", the vetted
// Host's name and its port; the other pages that may act are the listed
// ones. Served as 127.0.0.1:8090 with https://friend.example and a listed
// satellite page at http://127.0.0.1:8870.
TEST(CrossSite, OwnOriginIsExactlySchemeHostAndPort) {
  // The second entry shares the server's host but not its port, so it can act only because it is
  // listed.
  const auto allowed = CrossOrigin::from_setting("https://friend.example, http://127.0.0.1:8870");
  struct Case {
    const char* host;
    const char* origin;  // "" for none
    // Without an Origin this header decides alone: same-origin and none pass, same-site and
    // cross-site are refused. When both headers are missing the request passes, as from a
    // command-line tool. With the server's own Origin, a cross-site or same-site value still
    // refuses; with a listed Origin it does not matter.
    const char* site;    // Sec-Fetch-Site, "" for none
    bool refused;
  } cases[] = {
      // the own page
      {"127.0.0.1:8090", "http://127.0.0.1:8090", "same-origin", false},
      {"127.0.0.1:8090", "http://127.0.0.1:8090", "", false},
      {"LOCALHOST:8090", "http://localhost:8090", "same-origin", false},
      {"paste.lan", "http://paste.lan:80", "same-origin", false},
      // another port of the same host
      {"127.0.0.1:8090", "http://127.0.0.1:8091", "same-site", true},
      {"127.0.0.1:8090", "http://127.0.0.1:8091", "", true},
      {"127.0.0.1:8090", "http://127.0.0.1", "same-site", true},
      // localhost against 127.0.0.1, both ways
      {"127.0.0.1:8090", "http://localhost:8090", "cross-site", true},
      {"localhost:8090", "http://127.0.0.1:8090", "cross-site", true},
      {"127.0.0.1:8090", "http://[::1]:8090", "cross-site", true},
      // scheme mismatch
      {"127.0.0.1:8090", "https://127.0.0.1:8090", "same-site", true},
      {"127.0.0.1:8443", "https://127.0.0.1:8443", "same-origin", true},
      {"[::1]:8090", "https://[::1]:8090", "same-origin", true},
      // a name is served through the operator's proxy, over https too, on
      // that same host and port only
      {"paste.lan", "https://paste.lan", "same-origin", false},
      {"paste.lan", "https://paste.lan:8443", "same-origin", true},
      {"paste.lan:8443", "https://paste.lan:8443", "same-origin", false},
      {"paste.lan:8443", "http://paste.lan", "same-origin", true},
      // the own origin never overrides the browser's word
      {"127.0.0.1:8090", "http://127.0.0.1:8090", "cross-site", true},
      {"127.0.0.1:8090", "http://127.0.0.1:8090", "same-site", true},
      // Sec-Fetch-Site without an Origin (images, links, no-cors loads)
      {"127.0.0.1:8090", "", "same-site", true},
      {"127.0.0.1:8090", "", "cross-site", true},
      {"127.0.0.1:8090", "", "Same-Site", true},
      {"127.0.0.1:8090", "", "same-origin", false},
      {"127.0.0.1:8090", "", "none", false},
      {"127.0.0.1:8090", "", "", false},  // curl, scripts
      // listed origins, whatever the browser says of the site
      {"127.0.0.1:8090", "https://friend.example", "cross-site", false},
      {"127.0.0.1:8090", "https://friend.example/", "cross-site", false},
      {"127.0.0.1:8090", "http://friend.example", "cross-site", true},
      {"127.0.0.1:8090", "https://friend.example:8443", "cross-site", true},
      {"127.0.0.1:8090", "http://127.0.0.1:8870", "same-site", false},
      {"127.0.0.1:8090", "http://localhost:8870", "cross-site", true},
      // the rest
      {"127.0.0.1:8090", "null", "cross-site", true},
      {"127.0.0.1:8090", "null", "", true},
      {"127.0.0.1:8090", "http://127.0.0.1:8090.evil.example", "cross-site", true},
      {"", "http://127.0.0.1:8090", "same-origin", true},  // no Host to be the own one
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty cell leaves the header out instead of sending it empty, which would be a different
    // case.
    if (*c.host) h.add("Host", c.host);
    if (*c.origin) h.add("Origin", c.origin);
    if (*c.site) h.add("Sec-Fetch-Site", c.site);
    auto req = Request::with_body("POST", "/run", "", h);
    // Set by hand because the request goes straight to the decision, without an App checking the
    // Host first.
    req.host_vetted = true;
    EXPECT_EQ(is_cross_site(req, allowed), c.refused) << c.host << " " << c.origin << " " << c.site;
  }
}

}  // namespace
