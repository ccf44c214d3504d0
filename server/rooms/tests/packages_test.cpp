// The package rows end to end: the package page and the workflow listing
// (rows 4, 8), the package API (rows 5-7) with its agent check and
// err_reply statuses, against a registry stand-in; and a broken package
// state file that stops the server's start-up.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "server/cards_forge/package_pages.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/sessions.hpp"
#include "server/rooms/rooms.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/registry_standin.hpp"
#include "tests/support/support.hpp"

using nlohmann::json;
using qy::http::HeaderPairs;
namespace fs = std::filesystem;

namespace {

struct Packages : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  qy::testing::RegistryStandIn reg;
  std::shared_ptr<quillory::core::State> state = std::make_shared<quillory::core::State>();
  std::unique_ptr<qy::testing::LoopbackServer> server;
  fs::path toml;
  HeaderPairs auth;

  void SetUp() override {
    home.apply_env();
    env.unset("BASE_PATH");
    toml = home.state() / "pipelight.toml";
    // Three workflows: one with steps, one of them named "publish", one with none, and one whose
    // name needs escaping in HTML. The temporary stream closes at the end of the statement, so the
    // file is complete before PackageRoutes opens.
    std::ofstream(toml) << "[[pipelines]]\nname = \"publish-crate\"\n[[pipelines.steps]]\nname = \"build\"\n"
                           "[[pipelines.steps]]\nname = \"publish\"\n[[pipelines]]\nname = \"docs\"\n"
                           "[[pipelines]]\nname = \"a<b\"\n";
    // The state file doesn't exist yet. Opening accepts that and doesn't create it, which the
    // agent test relies on when it looks for the file afterwards.
    state->package_routes =
        quillory::package_routes::PackageRoutes::open(home.state() / "pkg" / "state.json", reg.base_url(), toml.string())
            .value();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    auth = {{"Cookie", "jolv_session=" + state->sessions->issue("alice")}, {"Content-Type", "application/json"}};
    quillory::core::RouteSink sink(state);
    quillory::rooms::register_package_routes(sink);
    quillory::cards_forge::register_package_pages(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // The script is read on each request, so a test can set it after the server has started.
    router.get("/check", [this](qy::http::Request&) {
      std::lock_guard lock(mu);
      return qy::http::Response::html(200, qy::testing::browser_harness(script));
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  // Guards script, which the test writes and the /check handler reads.
  std::mutex mu;
  std::string script;
  // A body that doesn't parse becomes null, and looking up a key in it gives null, so the check
  // fails with a mismatch and no exception.
  json body_of(const qy::http::ClientResponse& r) { return qy::json::parse(r.body).value_or(json()); }
};

TEST_F(Packages, TheTwoPostsNeedAnAgent) {
  for (const char* path : {"/api/packages/tag", "/api/packages/route"}) {
    auto r = server->send("POST", path, R"({"package":"tiles"})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_NE(r.body.find("login required to post"), std::string::npos) << r.body;
  }
  // The refusal comes before any work: the registry isn't asked and no state file is written.
  EXPECT_EQ(reg.requests(), 0);
  EXPECT_FALSE(fs::exists(home.state() / "pkg" / "state.json"));
  // Reading the list needs no cookie.
  EXPECT_EQ(server->get("/api/packages").status, 200);
}

TEST_F(Packages, AnswersAndStatuses) {
  reg.set_index("ti/le/tiles", "{\"vers\":\"0.1.0\"}\n{\"vers\":\"0.2.0\"}\n");
  // The route is stored before the crate is tagged, so the answer to the tag request can already
  // name the workflow.
  auto routed = server->send("POST", "/api/packages/route", R"({"tags":["rust"],"workflow":"publish-crate"})", auth);
  EXPECT_EQ(routed.status, 200) << routed.body;
  auto tagged = server->send("POST", "/api/packages/tag", R"({"package":"tiles","tags":"Rust, cli"})", auth);
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  // No version was asked for, so the newer of the two in the index is recorded.
  EXPECT_EQ(body_of(tagged)["version"], "0.2.0");
  EXPECT_EQ(body_of(tagged)["workflows"], json::array({"publish-crate"}));
  // %23 is an encoded '#'. The filter "#RU" still finds the tag "rust": the hash is dropped, case
  // is ignored and part of a tag is enough.
  auto listed = server->get("/api/packages?tag=%23RU");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body_of(listed)["total"], 1);
  // No route leads to docs, so filtering by it leaves nothing, although the workflow is declared.
  EXPECT_EQ(body_of(server->get("/api/packages?workflow=docs"))["total"], 0);

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // The ipfs.x and ipfs-x rows differ in one character: the dot makes the name invalid (400), the
  // hyphen is allowed and leads to an index lookup that finds nothing (404). The last row lists
  // the declared workflows in file order.
  const std::vector<Case> cases = {
      {"/api/packages/tag", R"({"package":"nope"})", 404,
       "package 'nope' is not published in Pelmor (GET /cargo/index/no/pe/nope → 404)"},
      {"/api/packages/tag", R"({"package":"a.b"})", 400, "'a.b' is not a crate name: letters, digits, '-' and '_' only"},
      // Names that hold the words the status was once chosen by.
      {"/api/packages/tag", R"({"package":"ipfs.x"})", 400,
       "'ipfs.x' is not a crate name: letters, digits, '-' and '_' only"},
      {"/api/packages/tag", R"({"package":"ipfs-x"})", 404,
       "package 'ipfs-x' is not published in Pelmor (GET /cargo/index/ip/fs/ipfs-x → 404)"},
      {"/api/packages/tag", "[1]", 400, "input must be a JSON object"},
      {"/api/packages/route", R"({"tag":"x","workflow":"nope"})", 400,
       "workflow 'nope' is not declared in " + toml.string() + " (declared: publish-crate, docs, a<b)"},
  };
  for (const auto& c : cases) {
    auto r = server->send("POST", c.path, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Compares the whole body, so an extra field or a changed key would fail as well.
    EXPECT_EQ(r.body, qy::json::dump(json{{"error", c.error}, {"ok", false}})) << c.body;
  }
  // A body that is not JSON is refused before the store sees it.
  EXPECT_EQ(server->send("POST", "/api/packages/tag", "{", auth).status, 400);
  reg.fail_all(500);
  EXPECT_EQ(server->send("POST", "/api/packages/tag", R"({"package":"tiles"})", auth).status, 502);
}

TEST_F(Packages, ADownRegistryIs502) {
  qy::testing::ClosedPort closed;
  // The store is replaced first and a second server is then built from the changed state, so its
  // routes work against the closed port. The fixture's own server isn't used.
  state->package_routes = quillory::package_routes::PackageRoutes::open(
                              home.state() / "other.json", "http://127.0.0.1:" + std::to_string(closed.port()),
                              toml.string())
                              .value();
  quillory::core::RouteSink sink(state);
  quillory::rooms::register_package_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer other{qy::http::App(std::move(router))};
  auto r = other.send("POST", "/api/packages/tag", R"({"package":"tiles"})", auth);
  EXPECT_EQ(r.status, 502);
  // rfind with position 0 can only match at the start, so this is a prefix check. The port and the
  // cause of the failure stay open.
  EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("Pelmor index http://127.0.0.1:", 0), 0u) << r.body;
}

TEST_F(Packages, PageAndWorkflowListing) {
  auto page = server->get("/packages");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(qy::testing::header_of(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<a href=\"/\">🏠 Home</a><a href=\"/browse\">📚 Browse</a>"), std::string::npos);
  // bp is the path prefix handed to the page's script, empty because SetUp unset BASE_PATH.
  EXPECT_NE(page.body.find("<script>const bp=\"\";</script>"), std::string::npos);
  EXPECT_NE(page.body.find("<p class=\"muted\">3 declared workflow(s) from " + toml.string() + "</p>"), std::string::npos);
  // Each label shows the steps in brackets, joined by arrows. Only the workflow with a publish
  // step gets "publishes"; those without steps show empty brackets. The name a<b is escaped both
  // in the value and in the label.
  EXPECT_NE(page.body.find("<select id=\"routeWorkflow\"><option value=\"publish-crate\">publish-crate (build → "
                           "publish) · publishes</option><option value=\"docs\">docs ()</option>"
                           "<option value=\"a&lt;b\">a&lt;b ()</option></select>\n"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<div id=\"pkgList\" class=\"muted\">loading…</div>\n<h2>Routes</h2>"), std::string::npos);
  // The page ends by calling load(), which fills the list that until then says "loading…".
  // Checking the very end also shows that the page wasn't cut short.
  EXPECT_TRUE(page.body.ends_with("load();\n</script></body></html>"));

  // The prefix is read on each request, as the server is already running. Its quote needs a
  // different escape in each place: &quot; inside an attribute, a backslash inside the script
  // string.
  env.set("BASE_PATH", "/pa\"stebin");
  page = server->get("/packages");
  EXPECT_NE(page.body.find("<a href=\"/pa&quot;stebin/\">🏠 Home</a>"), std::string::npos);
  EXPECT_NE(page.body.find("<script>const bp=\"/pa\\\"stebin\";</script>"), std::string::npos) << page.body;

  auto w = server->get("/api/workflows");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(body_of(w)["total"], 3);
  // A file that does not read is the server's fault; one that is not
  // there is a missing setting, named.
  fs::create_directory(toml.string() + ".dir");
  fs::remove(toml);
  // A link to a directory exists but can't be read as a file. Unlike removed permissions, this
  // also fails for root.
  fs::create_directory_symlink(toml.string() + ".dir", toml);
  w = server->get("/api/workflows");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind("{\"error\":\"read workflows ", 0), 0u) << w.body;
  EXPECT_TRUE(w.body.ends_with(",\"ok\":false}"));
  // Removes only the link; the directory it points to stays.
  fs::remove(toml);
  w = server->get("/api/workflows");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, qy::json::dump(nlohmann::json{{"error", "no workflow file at " + toml.string()},
                                                  {"ok", false},
                                                  {"source", toml.string()}}));
  // The page copes with the missing file: it still answers 200, shows the reason as text and
  // leaves the selector empty.
  page = server->get("/packages");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<p class=\"muted\">workflows not readable: read workflows "), std::string::npos);
  EXPECT_NE(page.body.find("<select id=\"routeWorkflow\"></select>"), std::string::npos);
}

// The page's script in chromium: it tags a crate, routes a tag, and lists
// both; what the answers say reaches the page as text.
TEST_F(Packages, ThePageTagsRoutesAndLists) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  reg.set_index("ti/le/tiles", "{\"vers\":\"0.3.0\"}\n");
  const std::string cookie = "jolv_session=" + state->sessions->issue("alice");
  {
    // The block ends before the browser starts. If the lock were still held then, the /check
    // handler would wait for it and the run could not finish.
    std::lock_guard lock(mu);
    // The steps run in order: tag, route, then a failing tag. until() also resolves when its 8
    // seconds are up, so a step that doesn't finish shows as wrong text in the result. The last
    // tag overwrites tagStatus, which is why the result begins with the error. The name has spaces
    // around it and the tags end in a comma, to check that both are tidied up.
    script = R"JS(
document.cookie=')JS" + cookie + R"JS(; path=/';
function until(cond,ms){return new Promise(function(done){var t0=Date.now();(function p(){if(cond()||Date.now()-t0>ms)done();else setTimeout(p,50);})();});}
var st=function(id){return d.getElementById(id).textContent;};
d.getElementById('pkgName').value=' tiles ';
d.getElementById('pkgTags').value='Rust, cli,';
d.getElementById('tagForm').requestSubmit();
return until(function(){return st('tagStatus').indexOf('tagged')==0;},8000).then(function(){
  d.getElementById('routeTag').value='rust';
  d.getElementById('routeWorkflow').value='publish-crate';
  d.getElementById('routeForm').requestSubmit();
  return until(function(){return st('routeStatus').indexOf('routed')==0&&st('routeList').indexOf('#rust')>=0;},8000);
}).then(function(){
  d.getElementById('pkgName').value='nope';
  d.getElementById('tagForm').requestSubmit();
  return until(function(){return st('tagStatus').indexOf('Error')==0;},8000);
}).then(function(){
  return [st('tagStatus'),st('routeStatus'),st('pkgList'),st('routeList')].join('|');
});)JS";
  }
  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server->base_url() + "/check", "/packages");
  ASSERT_TRUE(run.ok) << run.log;
  // The message part is evaluated only when the check fails, so front() isn't called on an empty
  // list.
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  // textContent joins neighbouring elements without a space, hence "0.3.0#rust" and
  // "#cliworkflows". The crate was tagged before the route existed, yet its row names the
  // workflow. The update time changes with each run, so it is taken from the store.
  EXPECT_EQ(run.result,
            "Error: package 'nope' is not published in Pelmor (GET /cargo/index/no/pe/nope → 404)|"
            "routed rust → publish-crate|tiles 0.3.0#rust #cliworkflows: publish-crate · updated " +
                state->package_routes->snapshot().packages.at("tiles").updated + "|#rust → publish-crate");
}

TEST(PackageStartUp, ABadStateFileEndsTheStartUp) {
  qy::testing::TestHome home;
  const fs::path bad = home.state() / "packages.json";
  // The record has a name but lacks other fields; the expected error names `updated` as the
  // missing one.
  std::ofstream(bad) << R"({"packages":{"a":{"name":"a"}}})";
  qy::proc::Command cmd(QL_QUILLORY_BIN);
  for (const auto& kv : home.env()) {
    // Splits at the first '=', so a value that contains '=' stays whole.
    auto eq = kv.find('=');
    cmd.env.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // Set after the loop, so it replaces any value the test home brought along.
  cmd.env.set("PACKAGE_ROUTES_STATE", bad.string());
  // A free port rules out a bind conflict as the reason for the exit.
  cmd.env.set("BIND_ADDR", "127.0.0.1:" + std::to_string(qy::testing::free_port()));
  // If the server started in spite of the bad file it would keep running; the time limit ends the
  // test then.
  auto out = qy::proc::run(cmd, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  // The path appears twice: once as the value of the setting, once at the head of the parse error.
  EXPECT_NE(out->err.bytes.find("Error: PACKAGE_ROUTES_STATE=" + bad.string() + ": " + bad.string() + " is not valid state JSON: missing field `updated`"),
            std::string::npos)
      << out->err.bytes;
  // What to do, and no banner before it: the server never said it started.
  EXPECT_NE(out->err.bytes.find("; repair the file, or move it aside to start with no package routes"), std::string::npos)
      << out->err.bytes;
  EXPECT_EQ((out->out.bytes + out->err.bytes).find("Starting"), std::string::npos) << out->err.bytes;
}

}  // namespace
