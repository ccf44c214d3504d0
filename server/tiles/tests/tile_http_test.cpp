/*
 * Starts a real HTTP server on a loopback port with the tile routes mounted, and drives it through
 * an HTTP client. TileSurface writes the mount documents and sets the environment first, then
 * builds the shared state, the host and the router, and starts the server last. A request passes
 * the mutation guard and the routes before it reaches a mount, which may be a shell script, a
 * static directory, a redirect or an upstream served by the same server. The tests change
 * environment variables while the server runs and expect the next request to follow them. The last
 * test calls the search route directly, without a server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "server/core/routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/guard.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"
#include "tests/support/support.hpp"

namespace mt = quillory::tile_mount;
namespace th = quillory::tile_host;
using nlohmann::json;
using qy::http::HeaderPairs;

namespace {

// The tile script of the "ex" mount: one answer per path, the request
// itself for any other path.
// A registered plug-in that answers what reached it.
struct EchoPlugin : quillory::plugin::Plugin {
  std::string_view name() const override { return "echo"; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override { return "answers its input"; }
  quillory::plugin::PluginResult execute(const quillory::plugin::PluginInput& in) override {
    // The parameters are copied first, so content and url from the input replace parameters of the
    // same names, while others such as action and base_path come back as they arrived.
    quillory::plugin::PluginOutput out = in.params;
    out["content"] = in.content;
    out["url"] = in.url;
    return out;
  }
};

// The request arrives on stdin as one line of JSON, and -r keeps its backslash escapes intact. The
// JSON answers set status, type, headers and body; the fallback prints plain text, which is served
// as the body of a 200.
constexpr const char* kScript = R"SH(read -r line
case "$TILE_PATH" in
  html) printf '%s' '{"status":200,"content_type":"text/html; charset=utf-8","body":"<p>outer</p><jolv-tile name=\"st\" path=\"a.html\"></jolv-tile><jolv-tile name=\"nope\"></jolv-tile>"}' ;;
  plain) printf '%s' '{"status":200,"content_type":"text/html; charset=utf-8","body":"<p>no nesting</p>"}' ;;
  failing) printf '%s' '{"status":200,"content_type":"text/html","body":"<jolv-tile name=\"nope\"></jolv-tile>"}' ;;
  nest-sess) printf '%s' '{"status":200,"content_type":"text/html","body":"[<jolv-tile name=\"sess\"></jolv-tile>]"}' ;;
  weird) printf '%s' '{"status":42,"content_type":"text/plain","headers":{"x-ok":"1","x-bad":"a\nb","Bad Name":"v","content-type":"text/evil","connection":"close"},"body":"x"}' ;;
  info) printf '%s' '{"status":101,"body":"x"}' ;;
  big) printf '%s' '{"status":1200,"body":"x"}' ;;
  b64) printf '%s' '{"status":200,"content_type":"text/html","body":"","body_base64":"PGpvbHYtdGlsZSBuYW1lPSJzdCI+"}' ;;
  badb64) printf '%s' '{"status":200,"body":"","body_base64":"!!"}' ;;
  empty) printf '%s' '{"status":204,"body":"zz"}' ;;
  *) printf 'REQ %s\n' "$line" ;;
esac
)SH";

// Each test gets its own home directory, mounts, host and server, so reload counts and published
// files start fresh.
class TileSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment has to be in place before the host and server are built, since it names the
    // directories they work on.
    env.set("UUCP_SPOOL", home.spool().string());
    env.set("JOLV_ACCOUNTS", (home.state() / "accounts.jsonl").string());
    env.set("JOLV_TILE_MOUNTS", mounts().string());
    env.set("JOLV_TILE_PUBLISH_DIR", published().string());
    env.set("JOLV_TILE_LIB_CACHE", (home.state() / "libs").string());
    env.unset("BASE_PATH");
    // Without a publish token, login answers 501 and so does publishing; tests that need either
    // set the token themselves.
    env.unset("JOLV_TILE_PUBLISH_TOKEN");
    write("www/a.html", "<b>inner</b>");
    write("tile.sh", kScript);
    // ${MOUNT_DIR} stands for the directory that holds the document, so the script is found
    // wherever the temporary home lies.
    write("ex.json", R"({"name":"ex","provider":{"kind":"exec","command":["/bin/sh","${MOUNT_DIR}/tile.sh"]}})");
    // The one mount here that asks for a session even on a GET; its output is the marker the tests
    // look for.
    write("sess.json",
          R"({"name":"sess","auth":"session","provider":{"kind":"exec","command":["/bin/sh","-c","echo '<i>secret</i>'"]}})");
    write("st.json", R"({"name":"st","provider":{"kind":"static","dir":"${MOUNT_DIR}/www"}})");
    write("bi.json", R"({"name":"bi","provider":{"kind":"builtin","route":"/api/tiles"}})");
    // The library path does not exist, so this mount fails to load but keeps its place in the
    // table and in the listings.
    write("broken.json", R"({"name":"broken","provider":{"kind":"cdylib","path":"/nonexistent/t.so"}})");

    auto state = std::make_shared<quillory::core::State>();
    // Installed before the state is filled in, so the state and the code that calls agents() share
    // one session store.
    th::set_agents(std::make_shared<quillory::accounts::Sessions>());
    state->sessions = th::agents();
    // Built after the documents are written, so the first table already holds the five mounts: ex,
    // sess, st, bi and broken.
    host = std::make_shared<th::TileHost>();
    state->tile_host = host;
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    state->plugins->registry.register_plugin(std::make_unique<EchoPlugin>());
    quillory::core::RouteSink sink(state);
    mt::register_tile_routes(sink);
    EXPECT_FALSE(sink.bound(134));  // no federated search in this program
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // The stand-in upstream of the http mount: echoes what reached it.
    auto upstream = [](qy::http::Request& r) {
      // Headers that did not arrive get no key at all, which lets a test tell a withheld
      // credential from an empty one.
      json j{{"target", r.target}};
      for (const char* h : {"authorization", "x-agent-token", "cookie"})
        if (auto v = r.header(h)) j[h] = std::string(*v);
      auto res = qy::http::Response::json(200, j.dump());
      res.header("x-upstream", "yes");
      return res;
    };
    router.get("/upstream/{rest:.*}", upstream);
    router.post("/upstream/{rest:.*}", upstream);
    qy::http::App app(std::move(router));
    // The guard sits in front of the routes and turns away mutations without an identity, as the
    // 401 on POST /tile/ex/echo shows.
    app.set_guard(quillory::mutation_guard::Guard{});
    server = std::make_unique<qy::http::Server>(std::move(app));
    // Port 0 lets the system pick a free port, so the base address can be formed only after
    // binding.
    ASSERT_TRUE(server->bind("127.0.0.1:0"));
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    server->stop();
    server->wait();
  }
  std::filesystem::path mounts() const { return home.root() / "mounts"; }
  std::filesystem::path published() const { return home.root() / "published"; }
  // Names are relative to the mount directory. The stream closes at the end of the statement, so
  // the text is on disk when this returns.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((mounts() / name).parent_path());
    std::ofstream(mounts() / name) << text;
  }
  // A transport failure is recorded and an empty response returned, so the test goes on to its
  // other checks. Redirects are not followed: the builtin mount's 302 is seen as it is.
  qy::http::ClientResponse send(const std::string& method, const std::string& path, std::string body = "",
                                HeaderPairs headers = {}) {
    qy::http::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = client.send(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : qy::http::ClientResponse{};
  }
  // A missing header reads as an empty string here; tests that must prove absence ask r.header()
  // itself.
  static std::string hdr(const qy::http::ClientResponse& r, std::string_view name) {
    return std::string(r.header(name).value_or(""));
  }

  // Members are destroyed in reverse order: the server goes before the host, and the environment
  // is restored before the home directory object ends.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::shared_ptr<th::TileHost> host;
  std::unique_ptr<qy::http::Server> server;
  qy::http::Client client;
  std::string base;
};

// The request the echo path of the script printed back.
json echoed(const qy::http::ClientResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  if (!r.body.starts_with("REQ ")) return json();
  return json::parse(r.body.substr(4));
}

}  // namespace

TEST_F(TileSurface, MountRefusals) {
  const std::string plain = "text/plain; charset=utf-8";
  // The rows pin three choices. Tails are checked after decoding, so %2E%2E counts as "..", and
  // the tail of /tile/ex//echo is "/echo", an absolute path. Statuses 42, 101 and 1200 from a
  // script become 502 while its body is kept. A script that names no content type gets text/html
  // with utf-8.
  struct Case {
    std::string method, path;
    int status;
    std::string type, body_part;  // body_part: the body exactly for plain text, else a part of it
    std::string header, header_value;
  } cases[] = {
      {"GET", "/tile/zzz", 404, "text/html; charset=utf-8", "<p>no mount named &#x27;zzz&#x27;</p>", "", ""},
      {"GET", "/tile/st/%2E%2E/x", 404, "text/html; charset=utf-8", "<p>path escapes the mount</p>", "", ""},
      {"GET", "/tile/ex//echo", 404, "text/html; charset=utf-8", "<p>path escapes the mount</p>", "", ""},
      {"GET", "/tile/bi", 302, plain, "builtin mount\n", "location", "/api/tiles"},
      {"GET", "/tile/bi/x", 404, "text/html; charset=utf-8",
       "&#x27;bi&#x27; is a builtin mount; its routes live under /api/tiles", "", ""},
      {"GET", "/tile/broken", 502, plain, "", "", ""},
      {"GET", "/tile/sess", 401, plain, std::string(th::kNoIdentity) + "\n", "x-tile-auth", "required"},
      {"POST", "/tile/ex/echo", 401, plain, std::string(th::kNoIdentity) + "\n", "x-tile-auth", "required"},
      {"DELETE", "/tile/ex/echo", 405, "", "", "", ""},
      {"GET", "/tile/ex/weird", 502, "text/plain", "x", "x-ok", "1"},
      {"GET", "/tile/ex/info", 502, "text/html; charset=utf-8", "x", "", ""},
      {"GET", "/tile/ex/big", 502, "text/html; charset=utf-8", "x", "", ""},
      {"GET", "/tile/ex/badb64", 502, plain, "", "", ""},
      {"GET", "/tile/ex/empty", 204, "text/html; charset=utf-8", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hdr(r, "content-type"), c.type);
    // Counts the values as well, because the weird script also lists a content-type among its
    // headers: that one must neither replace the declared type nor be sent beside it.
    EXPECT_EQ(r.header_values("content-type").size(), c.type.empty() ? 0u : 1u);
    // Rows with an empty body_part pass the search below whatever the body is; those bodies are
    // checked after the loop where they matter.
    if (c.type == plain && !c.body_part.empty()) {
      EXPECT_EQ(r.body, c.body_part);
    } else {
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    }
    if (!c.header.empty()) {
      EXPECT_EQ(hdr(r, c.header), c.header_value);
    }
  }
  EXPECT_TRUE(send("GET", "/tile/broken").body.starts_with("mount 'broken' did not load: load /nonexistent/t.so"));
  // One header value holds a line break and one name holds a space. Both headers are dropped,
  // while x-ok from the same answer goes through.
  auto weird = send("GET", "/tile/ex/weird");
  EXPECT_FALSE(weird.header("x-bad"));
  EXPECT_FALSE(weird.header("bad name"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(send("GET", "/tile/ex/badb64").body.rfind("mount 'ex': body_base64 is not base64: ", 0), 0u);
  // The script sent "zz" with its 204, and a 204 carries no body, so the text is dropped.
  EXPECT_EQ(send("GET", "/tile/ex/empty").body, "");
}

TEST_F(TileSurface, AnswersNestingAndRequests) {
  // The script's answer holds two tile tags: st resolves to a.html and is replaced by its content,
  // nope is replaced by an error note. The two headers count these separately, hence 1 and 1.
  auto nested = send("GET", "/tile/ex/html");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(hdr(nested, "x-tile-nested"), "1");
  EXPECT_EQ(hdr(nested, "x-tile-nested-errors"), "1");
  EXPECT_NE(nested.body.find("<p>outer</p><b>inner</b>"), std::string::npos) << nested.body;
  EXPECT_NE(nested.body.find("nested tile 'nope' failed: no such mount"), std::string::npos) << nested.body;

  auto plain = send("GET", "/tile/ex/plain");
  EXPECT_EQ(plain.body, "<p>no nesting</p>");
  // With nothing to count, a header is left out and not sent as 0; the failing page below likewise
  // has an error count and no nested count.
  EXPECT_FALSE(plain.header("x-tile-nested"));
  EXPECT_FALSE(plain.header("x-tile-nested-errors"));
  auto failing = send("GET", "/tile/ex/failing");
  EXPECT_FALSE(failing.header("x-tile-nested"));
  EXPECT_EQ(hdr(failing, "x-tile-nested-errors"), "1");

  // Decoded bytes are the body and are never composed.
  auto b64 = send("GET", "/tile/ex/b64");
  EXPECT_EQ(b64.body, "<jolv-tile name=\"st\">");
  EXPECT_FALSE(b64.header("x-tile-nested"));

  // The tile request: method, tail, query (last
  // value wins, form-decoded) and a body only for a non-empty POST.
  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-secret");
  HeaderPairs tok{{"x-tile-token", "deploy-secret"}};
  // The body sent with this GET must not reach the script. For the query, a=1&a=2 leaves "2", and
  // the plus sign in x+y becomes a space.
  auto j = echoed(send("GET", "/tile/ex/echo?a=1&a=2&b=x+y", "ignored", tok));
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["path"], "echo");
  EXPECT_EQ(j["query"], (json{{"a", "2"}, {"b", "x y"}}));
  EXPECT_TRUE(j["body"].is_null());
  EXPECT_TRUE(echoed(send("POST", "/tile/ex/echo", "", tok))["body"].is_null());
  // 0xc3 opens a two-byte UTF-8 sequence that never finishes, so it reaches the script as U+FFFD,
  // the bytes ef bf bd.
  auto posted = echoed(send("POST", "/tile/ex/echo", "caf\xc3", tok));
  EXPECT_EQ(posted["method"], "POST");
  EXPECT_EQ(posted["body"], "caf\xef\xbf\xbd");
  EXPECT_EQ(echoed(send("GET", "/tile/ex/"))["path"], "");

  // A session lets nested session tiles compose; without one they fail.
  EXPECT_NE(send("GET", "/tile/ex/nest-sess").body.find("execution needs a session"), std::string::npos);
  auto with = send("GET", "/tile/ex/nest-sess", "", tok);
  EXPECT_NE(with.body.find("[<i>secret</i>"), std::string::npos) << with.body;
  EXPECT_EQ(hdr(with, "x-tile-nested"), "1");
}

TEST_F(TileSurface, HttpMountForwardsCredentials) {
  // These documents need the port, which is known only once the server runs, so they are written
  // here and picked up by the forced reload. One base ends in a slash and the other does not; both
  // must join cleanly with the tail.
  write("up.json", R"({"name":"up","forward_auth":true,"provider":{"kind":"http","base":")" + base +
                       R"(/upstream/"}})");
  write("plainup.json", R"({"name":"plainup","provider":{"kind":"http","base":")" + base + R"(/upstream"}})");
  host->reload();
  HeaderPairs creds{{"Authorization", "Bearer abc"}, {"Cookie", "jolv_session=s1"}, {"X-Agent-Token", "t"}};
  auto r = send("GET", "/tile/up/a%20b/c?x=1", "", creds);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hdr(r, "x-upstream"), "yes");
  EXPECT_EQ(hdr(r, "content-type"), "application/json");
  auto j = json::parse(r.body);
  // The tail is forwarded in its encoded form, a%20b and not a space, and the query string goes
  // along.
  EXPECT_EQ(j["target"], "/upstream/a%20b/c?x=1");
  EXPECT_EQ(j["authorization"], "Bearer abc");
  EXPECT_EQ(j["cookie"], "jolv_session=s1");
  EXPECT_EQ(j["x-agent-token"], "t");
  auto bare_r = send("POST", "/tile/plainup/z", "body", creds);
  ASSERT_EQ(bare_r.status, 200) << bare_r.body;
  auto bare = json::parse(bare_r.body);
  // Same credentials, but the document does not set forward_auth, so neither of these two may
  // appear upstream.
  EXPECT_FALSE(bare.contains("authorization"));
  EXPECT_FALSE(bare.contains("cookie"));
}

TEST_F(TileSurface, LoginCookieSessionAndReload) {
  HeaderPairs json_type{{"Content-Type", "application/json"}};
  // With no token configured there is nothing to compare against, so login is reported as not
  // available, not as a mismatch.
  auto off = send("POST", "/api/tiles/login", R"({"token":"x"})", json_type);
  EXPECT_EQ(off.status, 501);
  EXPECT_EQ(json::parse(off.body)["error"].get<std::string>().rfind("the deployment sets no tile token", 0), 0u);

  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-secret");
  const std::string shape = R"(body is {"token":"<JOLV_TILE_PUBLISH_TOKEN>"})";
  EXPECT_EQ(shape.size(), 45u);
  // An empty body, a wrong JSON type, a blank or whitespace-only token and broken JSON share one
  // 400 that shows the expected shape. A well-formed token that does not match is a 401 instead.
  for (std::string bad : {"", "[]", R"({"token":""})", R"({"token":5})", R"({"token":"   "})", "{"}) {
    auto r = send("POST", "/api/tiles/login", bad, json_type);
    EXPECT_EQ(r.status, 400) << bad;
    // Built through the JSON library because the quotes inside shape have to be escaped in the
    // body.
    EXPECT_EQ(r.body, json({{"error", shape}}).dump()) << bad;
  }
  auto wrong = send("POST", "/api/tiles/login", R"({"token":"deploy-secreX"})", json_type);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"the token did not match"})");

  auto none = send("GET", "/api/tiles/session");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(json::parse(none.body)["error"], th::kNoIdentity);
  // The refusal is plain text in two parts: first what the route would do, then the general
  // message about missing identity.
  auto guarded = send("POST", "/api/tiles/reload");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(hdr(guarded, "x-tile-auth"), "required");
  EXPECT_EQ(guarded.body, "/api/tiles/reload is a mutation that needs a session: it rebuilds the mount table.\n" +
                              std::string(th::kNoIdentity) + "\n");
  // The refused request must not have touched the table.
  EXPECT_EQ(host->reloads(), 0u);

  // Spaces around the token are trimmed before it is compared, so this one matches.
  auto login = send("POST", "/api/tiles/login", R"({"token":"  deploy-secret "})", json_type);
  ASSERT_EQ(login.status, 200) << login.body;
  auto body = json::parse(login.body);
  EXPECT_EQ(body["cookie"], "jolv_tile_session");
  EXPECT_EQ(body["ok"], true);
  std::string set_cookie = hdr(login, "set-cookie");
  // 2592000 seconds are 30 days of 86400 seconds.
  EXPECT_NE(set_cookie.find("; Max-Age=2592000; HttpOnly; SameSite=Strict"), std::string::npos);
  // Keeps the name=value pair before the first semicolon, the part a client sends back; the tests
  // attach it by hand through the Cookie header.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // The cookie value begins with the expiry time, ended by a dot, and that time must equal
  // expires_at in the JSON body.
  EXPECT_EQ(cookie.substr(0, cookie.find('.')), "jolv_tile_session=" + std::to_string(body["expires_at"].get<std::int64_t>()));

  HeaderPairs with{{"Cookie", cookie}};
  auto session = send("GET", "/api/tiles/session", "", with);
  EXPECT_EQ(session.status, 204);
  EXPECT_EQ(session.body, "");
  EXPECT_EQ(hdr(session, "x-tile-session-expires"), std::to_string(body["expires_at"].get<std::int64_t>()));
  // MountRefusals gets a 401 for this same path without the cookie.
  EXPECT_EQ(send("GET", "/tile/sess", "", with).body, "<i>secret</i>");

  write("late.json", R"({"name":"late","provider":{"kind":"static","dir":"/srv"}})");
  auto reload = send("POST", "/api/tiles/reload", "", with);
  ASSERT_EQ(reload.status, 200) << reload.body;
  auto rj = json::parse(reload.body);
  // The five documents from SetUp plus late.json make six; broken counts although it did not load.
  EXPECT_EQ(rj["mounts"], 6);
  // The table built at startup is not counted and the refused reload above left the count at 0, so
  // this is the first.
  EXPECT_EQ(rj["reloads"], 1);
  EXPECT_EQ(rj["protocol"], "jolv-tile/1");
  EXPECT_EQ(rj["dirs"], json::array({mounts().string()}));
  EXPECT_EQ(send("GET", "/api/tiles/late").status, 200);

  // The session lasts only as long as the deployment token.
  env.set("JOLV_TILE_PUBLISH_TOKEN", "rotated");
  // The cookie has not reached its expiry time, yet it stops working as soon as the token changes.
  EXPECT_EQ(send("GET", "/api/tiles/session", "", with).status, 401);
}

TEST_F(TileSurface, PublishAndUnpublishOnDisk) {
  // The document carries no name; the last segment of the request path supplies it.
  const std::string doc = R"({"provider":{"kind":"static","dir":"/srv"}})";
  auto disabled = send("PUT", "/api/tiles/demo", doc);
  EXPECT_EQ(disabled.status, 501);
  EXPECT_EQ(json::parse(disabled.body)["error"], th::kPublishDisabled);

  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-secret");
  HeaderPairs tok{{"x-tile-token", "deploy-secret"}};
  // The refusals in order: no token; the right token on a request marked as forwarded for another
  // address; broken JSON; a name that differs from the path, where a leading space already counts
  // as a difference; and a name that is not a valid segment.
  struct Case {
    std::string path, body;
    HeaderPairs headers;
    int status;
    std::string error;
  } refused[] = {
      {"/api/tiles/demo", doc, {}, 401, std::string(th::kPublishTokenMismatch)},
      {"/api/tiles/demo", doc, {{"x-tile-token", "deploy-secret"}, {"X-Forwarded-For", "203.0.113.9"}}, 403, ""},
      {"/api/tiles/demo", "{", tok, 400, ""},
      {"/api/tiles/demo", R"({"name":"other","provider":{"kind":"static","dir":"/s"}})", tok, 400,
       "the path names 'demo' but the document names 'other': one mount, one name"},
      {"/api/tiles/demo", R"({"name":" demo","provider":{"kind":"static","dir":"/s"}})", tok, 400,
       "the path names 'demo' but the document names ' demo': one mount, one name"},
      {"/api/tiles/Demo", doc, tok, 400,
       "'Demo' is not one URL segment: lowercase, [a-z0-9._-], starting with a letter or digit"},
  };
  for (const auto& c : refused) {
    auto r = send("PUT", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Refusals from this route come as JSON with an error field, whichever check made them. Rows
    // with an empty expected error are held to the status alone.
    std::string error = json::parse(r.body)["error"];
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    if (c.body == "{") {
      EXPECT_EQ(error.rfind("document: ", 0), 0u) << error;
    }
  }
  // Every refusal came before the first write, so the publish directory does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(published()));

  auto put = send("PUT", "/api/tiles/demo", doc, tok);
  ASSERT_EQ(put.status, 201) << put.body;
  auto pj = json::parse(put.body);
  EXPECT_EQ(pj["document"], (published() / "demo.json").string());
  EXPECT_EQ(pj["endpoint"], "/tile/demo/");
  EXPECT_EQ(pj["live"], true);
  EXPECT_TRUE(pj["error"].is_null());
  EXPECT_EQ(pj["name"], "demo");
  // Publishing rebuilds the table itself, so the mount is live in this answer and can be listed
  // right after it.
  EXPECT_EQ(pj["reloads"], 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(published() / "demo.json"));

  auto list = json::parse(send("GET", "/api/tiles").body);
  EXPECT_EQ(list["publish_dir"], published().string());
  EXPECT_EQ(list["web_tiles"], 0);
  EXPECT_EQ(list["reloads"], 1);
  bool listed = false;
  for (const auto& m : list["mounts"]) listed = listed || m["name"] == "demo";
  EXPECT_TRUE(listed);
  auto one = json::parse(send("GET", "/api/tiles/demo").body);
  EXPECT_EQ(one["provider_kind"], "static");

  auto del = send("DELETE", "/api/tiles/demo", "", tok);
  ASSERT_EQ(del.status, 200) << del.body;
  // The removal rebuilds the table again, which takes the count from 1 to 2.
  EXPECT_EQ(json::parse(del.body),
            (json{{"name", "demo"}, {"protocol", "jolv-tile/1"}, {"reloads", 2},
                  {"removed", (published() / "demo.json").string()}}));
  EXPECT_FALSE(std::filesystem::exists(published() / "demo.json"));
  auto again = send("DELETE", "/api/tiles/demo", "", tok);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body)["error"].get<std::string>().rfind("nothing published as 'demo' in ", 0), 0u);

  auto missing = send("GET", "/api/tiles/nope");
  EXPECT_EQ(missing.status, 404);
  auto mj = json::parse(missing.body);
  EXPECT_EQ(mj["error"], "no mount named 'nope'");
  // The answer for an unknown name lists the mounts there are, sorted by name: broken is included,
  // and demo is gone after the removal above.
  EXPECT_EQ(mj["mounts"], json::array({"bi", "broken", "ex", "sess", "st"}));
  EXPECT_EQ(send("PATCH", "/api/tiles/x").status, 405);
  // PUT on the reload path publishes a mount named "reload", once the guard
  // has seen a right to run tiles (the token header grants both).
  EXPECT_EQ(send("PUT", "/api/tiles/reload", doc, {{"x-tile-token", "wrong"}}).status, 401);
  EXPECT_FALSE(std::filesystem::exists(published() / "reload.json"));
  EXPECT_EQ(send("PUT", "/api/tiles/reload", doc, tok).status, 201);
  EXPECT_TRUE(std::filesystem::exists(published() / "reload.json"));
  // A mount named like a fixed route is reached by the other methods.
  EXPECT_EQ(send("GET", "/api/tiles/login").status, 404);
  // A library that does not load is still published, and listed, not live.
  auto dead = send("PUT", "/api/tiles/deadlib", R"({"provider":{"kind":"cdylib","path":"/nonexistent/x.so"}})", tok);
  // Publishing stores the document, and loading it is a separate matter: the status is 201 while
  // live is false and error carries the loader's message.
  ASSERT_EQ(dead.status, 201) << dead.body;
  auto dj = json::parse(dead.body);
  EXPECT_EQ(dj["live"], false);
  EXPECT_EQ(dj["error"].get<std::string>().rfind("load /nonexistent/x.so: ", 0), 0u) << dj["error"];
  EXPECT_EQ(send("GET", "/api/tiles/deadlib").status, 200);
}

TEST_F(TileSurface, WebTilesListingAndLogout) {
  // No web-server configuration reader fills the table here: an empty list.
  for (const char* q : {"", "?probe=1", "?probe=yes"}) {
    auto r = send("GET", std::string("/api/web-tiles") + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"probed":)") + (std::string(q) == "?probe=1" ? "true" : "false") +
                          R"(,"protocol":"jolv-tile/1","tiles":[]})")
        << q;
  }
  // Logging out needs no session. The cookie is cleared by sending it back empty with Max-Age=0.
  auto out = send("POST", "/api/tiles/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(hdr(out, "set-cookie"), "jolv_tile_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST_F(TileSurface, CardFragmentRoute) {
  // The file name without .txt is the id used in the route, and the [[goap]] marker is what makes
  // this paste ask for the card.
  std::ofstream(home.spool() / "withgoap.txt") << "Title: t\n\nplan [[goap]] here\n";
  quillory::plugin_fragment::install_card(
      "goap", [](std::string_view id, std::string_view, std::string_view text) -> std::optional<std::string> {
        return "<div>goap card " + std::string(id) + " " + std::to_string(text.size()) + "</div>";
      });
  // Plugin names are matched with case: GOAP is refused, although goap below is accepted.
  auto ported = send("GET", "/plugin/GOAP/withgoap");
  EXPECT_EQ(ported.status, 404);
  auto pj = json::parse(ported.body);
  EXPECT_EQ(pj["error"], "plugin 'GOAP' is not ported to the fragment route");
  // The 37 names come in a fixed order, so index 0 and index 36 are the first and the last.
  ASSERT_EQ(pj["ported"].size(), 37u);
  EXPECT_EQ(pj["ported"][0], "gallery");
  EXPECT_EQ(pj["ported"][36], "deck");

  // The second id decodes to ../etc. It gets the same answer as an id that does not exist, and
  // that answer is the one for a paste without the marker.
  for (std::string id : {"nothere", "%2E%2E%2Fetc"}) {
    auto r = send("GET", "/plugin/goap/" + id);
    EXPECT_EQ(r.status, 404);
    auto j = json::parse(r.body);
    EXPECT_EQ(j["error"], "this paste does not ask for that card");
    EXPECT_EQ(j["plugin"], "goap");
    EXPECT_EQ(j["hint"], "the card is content-triggered: its marker has to be in the paste");
  }
  auto card = send("GET", "/plugin/goap/withgoap");
  EXPECT_EQ(card.status, 200);
  EXPECT_EQ(hdr(card, "content-type"), "text/html; charset=utf-8");
  // The card depends on the current text of the paste, and no-store keeps caches from holding on
  // to an old one.
  EXPECT_EQ(hdr(card, "cache-control"), "no-store");
  EXPECT_NE(card.body.find("goap card withgoap"), std::string::npos);
}

TEST_F(TileSurface, PluginRegistryRoutes) {
  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-secret");
  // The prefix changes the addresses the server writes out; the test itself still requests the
  // routes without it.
  env.set("BASE_PATH", "/pb");
  std::ofstream(home.spool() / "p1.txt") << "Title: t\n\nhello\n";
  // The Host header is set by hand because the route builds the paste address from it, as the
  // h.test in the url below shows.
  HeaderPairs ok{{"Content-Type", "application/json"}, {"x-tile-token", "deploy-secret"}, {"Host", "h.test"}};

  auto list = send("GET", "/plugins");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"plugins":[{"description":"answers its input","name":"echo","version":"0.1.0"}]})");
  auto cards = send("GET", "/plugin");
  EXPECT_EQ(cards.status, 200);
  EXPECT_EQ(json::parse(cards.body)["mount"], "plugin");

  // The caller's base_path must lose against the server's own, while action passes through to the
  // plug-in untouched.
  auto ran = send("POST", "/plugin/echo/p1", R"({"action":"detect","base_path":"/elsewhere"})", ok);
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto j = json::parse(ran.body);
  EXPECT_EQ(j["action"], "detect");
  EXPECT_EQ(j["base_path"], "/pb");
  // Made up of the Host header h.test, the prefix /pb and the path /paste/p1.
  EXPECT_EQ(j["url"], "http://h.test/pb/paste/p1");
  EXPECT_NE(j["content"].get<std::string>().find("hello"), std::string::npos);

  // A paste that is missing, or whose id decodes to a path such as ../etc, still runs the plug-in
  // with empty content and answers 200. An unknown plug-in is a 404, a number as a parameter value
  // fails to deserialize, and the last two rows leave out the content type and then the token.
  struct Case {
    std::string path, body;
    HeaderPairs headers;
    int status;
    std::string body_part;
  } cases[] = {
      {"/plugin/echo/nothere", "{}", ok, 200, R"("content":"")"},
      {"/plugin/echo/%2E%2E%2Fetc", "{}", ok, 200, R"("content":"")"},
      {"/plugin/nope/p1", "{}", ok, 404, R"({"error":"plugin 'nope' not found"})"},
      {"/plugin/echo/p1", R"({"n":1})", ok, 400, "Json deserialize error: "},
      {"/plugin/echo/p1", "{}", {{"x-tile-token", "deploy-secret"}}, 415, ""},
      {"/plugin/echo/p1", "{}", {{"Content-Type", "application/json"}}, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = send("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty body_part is found at position 0 of any body, so those rows test the status alone.
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
  }
}

TEST(TileFederatedRoute, QueryMapReachesTheSearch) {
  std::map<std::string, std::string> seen;
  // The handler stores the query it was given in seen, which the loop then compares with the
  // expected map.
  mt::install_federated_search([&](std::map<std::string, std::string> q, std::shared_ptr<th::TileHost>,
                                   const qy::http::Request&) {
    seen = std::move(q);
    return qy::http::Response::json(200, "{}");
  });
  EXPECT_TRUE(mt::federated_search_installed());
  // A target without a query must give an empty map. In the second one the later q wins and its
  // plus sign becomes a space, giving "b c", while limit stays the string "5".
  for (auto [target, expected] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"/api/omnisearch", {}},
           {"/api/omnisearch?q=a&q=b+c&limit=5", {{"limit", "5"}, {"q", "b c"}}},
       }) {
    qy::http::Request r;
    r.set_target(target);
    // Called directly with no host, since the installed handler ignores that argument.
    EXPECT_EQ(mt::omnisearch(r, nullptr).status, 200);
    EXPECT_EQ(seen, expected) << target;
  }
  // The handler refers to the local seen, so it has to be taken out before this test returns.
  mt::install_federated_search({});
}
