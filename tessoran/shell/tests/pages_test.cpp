// The catalogue pages, the JSON catalogue answers, the tile page and the
// fragment, over a fake kind and over the real catalogue.
#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tessoran/shell/pages.hpp"
#include "tessoran/shell/routes.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/guard_cases.hpp"
#include "tests/support/scripted_peer.hpp"

namespace {

using qy::testing::http_answer;
using qy::testing::ScriptPeer;
using tessoran::Json;

// Renders every text but "no", showing what it was given.
class FakeKind final : public tessoran::tiles::Tile {
 public:
  std::string_view name() const override { return "fake"; }
  std::string_view version() const override { return "1.2"; }
  // Holds characters that HTML must escape, so the index page and the JSON answers can show that
  // the first escapes them and the second leaves them alone.
  std::string_view description() const override { return "<b>&'x'</b>"; }
  bool detect(std::string_view text) const override { return text != "no"; }
  // The bars separate id, base path and text, so an empty part stays visible: "<p>|/fw|b</p>"
  // means no id, base path /fw, text b. Nothing is escaped, which lets the page test see that the
  // shell inserts a fragment as it is. A nullopt is what the routes turn into 422.
  std::optional<std::string> render(const tessoran::tiles::TileInput& in) const override {
    if (!detect(in.text)) return std::nullopt;
    return "<p>" + in.paste_id + "|" + in.base_path + "|" + in.text + "</p>";
  }
  std::optional<Json> action_answer(std::string_view, const tessoran::tiles::TileInput&) const override {
    return std::nullopt;
  }
  std::string_view detect_key() const override { return "is_fake"; }
  std::optional<Json> detect_answer(const tessoran::tiles::TileInput&) const override { return std::nullopt; }
};

std::vector<tessoran::tiles::TilePtr> fake_catalogue() {
  std::vector<tessoran::tiles::TilePtr> v;
  v.push_back(std::make_unique<FakeKind>());
  return v;
}

// The catalogue is handed over as a function, not as a list. Tests that need a paste pass a
// ScriptPeer's address; the default is for those whose answer must not depend on fetching one.
std::shared_ptr<tessoran::App> fake_app(const std::string& pastebin = qy::testing::dead_url()) {
  auto app = std::make_shared<tessoran::App>();
  app->pastebin = pastebin;
  app->catalogue = fake_catalogue;
  return app;
}

// An empty prefix means that the header is not sent at all, which is a different case from sending
// it empty. The handler is built anew for each call, over the caller's App.
qy::http::Response call(const tessoran::AppPtr& app, const std::string& method, const std::string& target,
                        std::string body = {}, std::string prefix = {}) {
  qy::http::Headers h;
  if (!prefix.empty()) h.add("X-Forwarded-Prefix", prefix);
  auto req = qy::http::Request::with_body(method, target, std::move(body), std::move(h));
  return tessoran::http_app(app).handle(req);
}

// The whole index page for the prefix "/a/", compared byte for byte, so any change to the page's
// wording or style has to be made here too. The prefix loses its trailing slash, giving
// "/a/tiles/fake" and not "/a//tiles/fake", and the description appears escaped, with the
// apostrophe as &#x27;.
const std::string kIndexFake =
    "<!DOCTYPE html><html><head><title>Tessoran</title><meta charset=\"UTF-8\">\n"
    "<style>body{font-family:system-ui;background:#111;color:#eee;max-width:900px;margin:40px auto;padding:20px}\n"
    "td{padding:6px 14px;border-bottom:1px solid #333}a{color:#4af}</style></head><body>\n"
    "<h1>\xF0\x9F\xA7\xA9 Tessoran</h1>\n"
    "<p>Every tile here is a paste fragment served by this process, not by the pastebin.</p>\n"
    "<p>A tile shows one paste of the paste server this service reads (<code>--pastebin</code>): give a "
    "paste's id beside its kind, or open <code>/a/tiles/&lt;name&gt;?paste_id=&lt;id&gt;</code>; POST a text "
    "to the same path for the bare fragment.</p>\n"
    "<table><tr><td><form method=\"GET\" action=\"/a/tiles/fake\" style=\"margin:0\"><b>fake</b> "
    "<input name=\"paste_id\" placeholder=\"paste id\" required size=\"22\"> <button type=\"submit\">show</button>"
    "</form></td><td>1.2</td><td>&lt;b&gt;&amp;&#x27;x&#x27;&lt;/b&gt;</td>"
    "</tr>\n</table>\n"
    "<p><a href=\"/a/status\">live status</a> (this machine, measured per request) \xC2\xB7 "
    "<a href=\"/a/status.json\">status.json</a> \xC2\xB7 <a href=\"/a/api/tiles\">/a/api/tiles</a> \xC2\xB7 "
    "<a href=\"/a/api/yeb/verbs\">/a/api/yeb/verbs</a> \xC2\xB7 <a href=\"/a/health\">/a/health</a></p>\n"
    "</body></html>";

TEST(Pages, IndexWithAPrefixAndAMarkupDescription) {
  auto app = fake_app();
  for (std::string path : {"/", "/tiles"}) {
    auto r = call(app, "GET", path, "", "/a/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kIndexFake) << path;
  }
  // A prefix that would end the attribute is escaped, not written raw.
  EXPECT_NE(tessoran::index_page(fake_catalogue(), "/x\"><script>").find("action=\"/x&quot;&gt;&lt;script&gt;/tiles/fake\""),
            std::string::npos);
  // Without the header the links start at the root; the real catalogue has a row per kind.
  auto real = tessoran::index_page(tessoran::tiles::all(), "");
  // With no prefix the form's action begins at the root.
  EXPECT_NE(real.find("<form method=\"GET\" action=\"/tiles/approval\" style=\"margin:0\"><b>approval</b>"),
            std::string::npos);
  // Kinds are offered as forms and not as links, since a tile page opened without a paste id
  // answers 400.
  EXPECT_EQ(real.find("<a href=\"/tiles/"), std::string::npos);
  EXPECT_NE(real.find("<a href=\"/health\">/health</a></p>"), std::string::npos);
}

TEST(Pages, JsonCatalogueAnswers) {
  auto app = fake_app();
  struct Case {
    std::string path, body;
  };
  // Bodies are compared as text, which fixes the member order and the absence of white space as
  // well as the values. The verb answer's totals must agree with its list: one plugin, five verbs.
  for (const auto& c : std::vector<Case>{
           {"/health", R"({"plugin":"tessoran","status":"up","tiles":["fake"],"version":"0.1.0"})"},
           {"/api/tiles", R"({"count":1,"tiles":[{"description":"<b>&'x'</b>","name":"fake","version":"1.2"}]})"},
           {"/plugins", R"({"plugins":[{"description":"<b>&'x'</b>","name":"fake","version":"1.2"}]})"},
           {"/api/yeb/verbs",
            R"({"metadata":{"total_plugins":1,"total_verbs":5},"plugin":"tessoran","verbs":[)"
            R"({"command":"serve","plugin":"tessoran","version":"0.1.0"},)"
            R"({"command":"list","plugin":"tessoran","version":"0.1.0"},)"
            R"({"command":"render","plugin":"tessoran","version":"0.1.0"},)"
            R"({"command":"status","plugin":"tessoran","version":"0.1.0"},)"
            R"({"command":"compose","plugin":"tessoran","version":"0.1.0"}],"version":"0.1.0"})"},
       }) {
    auto r = call(app, "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Over the real catalogue the manifest is the catalogue's own.
  auto real = std::make_shared<tessoran::App>();
  EXPECT_EQ(call(real, "GET", "/api/tiles").body, tessoran::tiles::manifest().dump());
  // The comparison covers order as well as names, so a kind added to the catalogue or moved within
  // it needs the same change here.
  EXPECT_EQ(Json::parse(call(real, "GET", "/health").body)["tiles"],
            Json({"approval", "composition", "forgejo", "git", "git2pelmor", "ipfs", "lean", "zezezedav", "nixstore",
                  "pelmor", "pipelight", "pipelite", "rust-eval", "screenshot", "task", "harbourmaster", "ship",
                  "wiki"}));
}

TEST(Pages, TilePageTable) {
  // fetches is the number of connections the paste server must have seen; 0 shows that the request
  // was refused before the network was used.
  struct Case {
    std::string target;
    std::string paste;  // the paste server's answer
    std::string prefix;
    int status;
    std::string body;  // "{base}" stands for the paste server's URL
    std::size_t fetches;
  };
  const std::string needs = "paste_id is required: /tiles/<name>?paste_id=<id>[&base_path=/pastebin]";
  // The rows fix the order of the checks. A missing or empty id is reported even for an unknown
  // kind, and a bad base_path is refused before any fetch. The paste is then read before the kind
  // is looked up, so "nope" gives 502 when the paste server fails and 404 when it answers.
  // Declining the text comes last, with 422. In the final row %ff decodes to a byte that UTF-8
  // never uses, at index 0.
  const std::vector<Case> cases = {
      {"/tiles/fake", http_answer(200, "t"), "", 400, needs, 0},
      {"/tiles/fake?paste_id=", http_answer(200, "t"), "", 400, needs, 0},
      {"/tiles/nope?paste_id=", http_answer(200, "t"), "", 400, needs, 0},
      {"/tiles/fake?paste_id=7&base_path=//h", http_answer(200, "t"), "", 400,
       "base_path must be empty or a path of this host: it holds \"//\"", 0},
      {"/tiles/fake?paste_id=7&base_path=javascript:x", http_answer(200, "t"), "", 400,
       "base_path must be empty or a path of this host: it does not begin with \"/\"", 0},
      {"/tiles/nope?paste_id=7", http_answer(500, "down"), "", 502, "GET {base}/raw/7: HTTP 500 \u2014 down", 1},
      {"/tiles/nope?paste_id=7", http_answer(200, "t"), "", 404, "no tile named nope (known: fake)", 1},
      {"/tiles/fake?paste_id=7", http_answer(200, "no"), "", 422, "fake: this paste is not a fake tile", 1},
      {"/tiles/fake?paste_id=%ff", http_answer(200, "t"), "", 400,
       "Failed to deserialize query string: invalid utf-8 sequence of 1 bytes from index 0", 0},
  };
  for (const auto& c : cases) {
    // A new peer for each row, so its connection count starts at zero.
    ScriptPeer peer(qy::testing::PeerScript{{{c.paste}}});
    auto r = call(fake_app(peer.base()), "GET", c.target, "", c.prefix);
    std::string body = c.body;
    // The peer's address is known only while the test runs, so it is put in place of the 6
    // characters of "{base}" here.
    if (auto at = body.find("{base}"); at != std::string::npos) body.replace(at, 6, peer.base());
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, body) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(peer.connections(), c.fetches) << c.target;
  }
}

TEST(Pages, TilePageWrapsTheFragment) {
  struct Case {
    std::string query, prefix, base_shown;
  };
  // A base_path in the query wins over the forwarded prefix, while an empty one counts as absent:
  // "&base_path=" with "/fw/" shows "/fw", and "/p" with the same prefix shows "/p".
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"&base_path=", "/fw/", "/fw"},
                                         {"&base_path=/p", "/fw/", "/p"},
                                         {"", "/fw", "/fw"}}) {
    ScriptPeer peer(qy::testing::PeerScript{{{http_answer(200, "te<x>t")}}});
    // %3C7%3E is the id "<7>". The page escapes it in the title and the footer, where the shell
    // writes it, but the fragment between them keeps both the id and the text "te<x>t" exactly as
    // the tile returned them.
    auto r = call(fake_app(peer.base()), "GET", "/tiles/fake?paste_id=%3C7%3E" + c.query, "", c.prefix);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.body,
              "<!DOCTYPE html><html><head><title>fake \xE2\x80\x94 &lt;7&gt;</title><meta charset=\"UTF-8\">\n"
              "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
              "<style>body{background:#0d0d1a;color:#eee;font-family:system-ui;max-width:900px;margin:24px auto;"
              "padding:0 16px}\nfooter{color:#666;font-size:12px;margin-top:24px}</style></head><body>\n"
              "<p><7>|" +
                  c.base_shown +
                  "|te<x>t</p>\n<footer>tile <code>fake</code> \xC2\xB7 paste <code>&lt;7&gt;</code> \xC2\xB7 "
                  "served by tessoran</footer>\n</body></html>")
        << c.query;
    // One page makes one fetch; the assertion also guards the index in the next line.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(peer.requests()[0].starts_with("GET /raw/7 HTTP/1.1\r\n"));
  }
}

TEST(Pages, FragmentTable) {
  struct Case {
    std::string target, body, prefix;
    int status;
    std::string answer;
    std::string type;
  };
  const std::string plain = "text/plain; charset=utf-8", html = "text/html; charset=utf-8";
  // The text is the request body here, so no paste id is needed and the id part stays empty. White
  // space survives: " body\n" comes back with its space and line feed. All trailing slashes of the
  // prefix go, so "/fw//" becomes "/fw". In "a\xFF" the bad byte is the second one, hence index 1,
  // and the long body is one byte over 2 MiB.
  for (const auto& c : std::vector<Case>{
           {"/tiles/fake", " body\n", "", 200, "<p>|| body\n</p>", html},
           {"/tiles/fake", "b", "/fw//", 200, "<p>|/fw|b</p>", html},
           {"/tiles/fake?paste_id=9&base_path=/p", "b", "/fw", 200, "<p>9|/p|b</p>", html},
           {"/tiles/fake?base_path=//evil", "b", "", 400, "base_path must be empty or a path of this host: it holds \"//\"", plain},
           {"/tiles/fake", "no", "", 422, "fake: this paste is not a fake tile", plain},
           {"/tiles/other", "b", "", 404, "no tile named other (known: fake)", plain},
           {"/tiles/fake", "a\xFF", "", 400,
            "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1", plain},
           {"/tiles/fake", std::string(2'097'153, 'a'), "", 413,
            "Failed to buffer the request body: length limit exceeded", plain},
       }) {
    auto r = call(fake_app(), "POST", c.target, c.body, c.prefix);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.answer) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.type) << c.target;
  }
}

// The paste server's composition card posts the document without a query.
// The tile routes refuse every guard row as base_path and ignore it as a
// forwarded prefix.
TEST(Pages, BasePathGuardRows) {
  auto app = fake_app();
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    // Encoding lets the row pass through the query intact, so the route judges the decoded value
    // and not a broken query string.
    const std::string q = qy::text::percent_encode(row);
    auto r = call(app, "POST", "/tiles/fake?base_path=" + q, "b");
    EXPECT_EQ(r.status, 400) << row;
    EXPECT_TRUE(r.body.starts_with("base_path must be empty or a path of this host: ")) << r.body;
    // The page route must refuse the same rows as the fragment route, and does so although this
    // app has no paste to offer.
    auto page = call(app, "GET", "/tiles/fake?paste_id=7&base_path=" + q);
    EXPECT_EQ(page.status, 400) << row;
    // The row is sent unencoded as the header. Being ignored means that the fragment is still
    // rendered, with an empty base path between the bars.
    auto fwd = call(app, "POST", "/tiles/fake", "b", row);
    EXPECT_EQ(fwd.body, "<p>||b</p>") << row;
  }
}

TEST(Pages, CompositionFragmentOverTheRealCatalogue) {
  auto app = std::make_shared<tessoran::App>();
  // The request has no query, so the fragment must be made without a paste id or base path.
  auto r = call(app, "POST", "/tiles/composition", "protocol = \"composition/1\"\n[[tile]]\nkind = \"note\"\n");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  // A POST answers with the bare fragment; the document around it belongs to the GET page alone.
  EXPECT_FALSE(r.body.starts_with("<!DOCTYPE")) << r.body;
  auto declined = call(app, "POST", "/tiles/composition", "plain words");
  EXPECT_EQ(declined.status, 422);
  EXPECT_EQ(declined.body, "composition: this paste is not a composition tile");
}

TEST(Pages, RoutingAnswers) {
  auto app = fake_app();
  // The slash matters: "/tiles" is the index, while "/tiles/" matches no route and gets an empty
  // 404, unlike the message for an unknown kind.
  auto slash = call(app, "GET", "/tiles/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "");
  EXPECT_EQ(call(app, "GET", "/nope").status, 404);
  auto del = call(app, "DELETE", "/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.headers.get("Allow").value_or(""), "GET, HEAD");
  // Allow depends on the path: a tile also takes a POSTed text, whereas /health can only be read.
  EXPECT_EQ(call(app, "PUT", "/tiles/fake").headers.get("Allow").value_or(""), "GET, HEAD, POST");
}

}  // namespace
