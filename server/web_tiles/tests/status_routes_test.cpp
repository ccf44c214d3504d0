// The status routes, the blackboard records and the tool pages, answered by
// the real route rows on a loopback server, byte for byte; the search and
// runner pages in chromium.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/core/build_commit.hpp"
#include "server/core/routes.hpp"
#include "server/web_tiles/routes.hpp"
#include "server/web_tiles/status.hpp"
#include "server/web_tiles/tool_pages.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace {

namespace wt = quillory::web_tiles;
using qy::testing::header_of;

class StatusRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("BASE_PATH");
    auto state = std::make_shared<quillory::core::State>();
    quillory::core::RouteSink sink(state);
    wt::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }
  qy::http::ClientResponse call(const std::string& method, const std::string& path) {
    return qy::testing::call(base, method, path);
  }

  qy::testing::ScopedEnv env;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::string base;
};

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(BuildCommit, IsFortyLowerCaseHexDigitsOfTheCheckout) {
  std::string c(quillory::core::build_commit());
  EXPECT_TRUE(std::regex_match(c, std::regex("[0-9a-f]{40}"))) << c;
  EXPECT_EQ(quillory::core::build_time(), "unknown");
  // In a git checkout it is that checkout's HEAD (the build step reran when
  // HEAD moved).
  QY_NEEDS_PROGRAM("git");
  std::string cmd = std::string("git -C '") + QL_SOURCE_DIR + "' rev-parse --verify HEAD 2>/dev/null";
  std::string head;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 128> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) head += buf.data();
    if (::pclose(p) != 0) head.clear();
  }
  head = std::string(qy::text::trim(head));
  if (head.empty()) {
    EXPECT_EQ(c, std::string(40, '0'));
  } else {
    EXPECT_EQ(c, head);
  }
}

// The build step itself, outside a git tree: 40 zeros, and a second run
// leaves the header untouched.
TEST(BuildCommit, StepWritesZerosOutsideAGitTreeAndOnlyOnChange) {
  qy::testing::TempDir dir;
  const auto out = dir.path() / "commit.hpp";
  const std::string cmd = "cmake -DSOURCE_DIR='" + dir.path().string() + "' -DOUT='" + out.string() + "' -P '" +
                          QL_SOURCE_DIR + "/server/core/commit/write_commit.cmake' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "// Generated at build time; do not edit.\n#define QL_GIT_COMMIT \"" + std::string(40, '0') + "\"\n");
  std::filesystem::last_write_time(out, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto before = std::filesystem::last_write_time(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(std::filesystem::last_write_time(out), before);
}

TEST(StatusBodies, ExtensionKeys) {
  struct Case {
    std::string target, key;
  } cases[] = {
      {"/var/spool/index.jsonl", "jsonl"},
      {"/srv/archive.tar.gz", "gz"},
      {"/home/u/.hidden", "(none)"},
      {"/tmp/x.", ""},
      {"socket:[1]", "(none)"},
      {"pipe:[77]", "(none)"},
      {"anon_inode:[eventfd]", "(none)"},
      {"/dev/null", "(none)"},
      {"/a.b/c", "(none)"},
      {"/home/u/.cfg.toml", "toml"},
      {"/", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wt::extension_key(c.target), c.key) << c.target;
}

TEST(StatusBodies, VersionAndHealthCarryTheBuildIdentity) {
  const std::string c(quillory::core::build_commit());
  EXPECT_EQ(wt::version_body("/nix/store/abc-quillory/bin/quillory"),
            R"({"binary":"/nix/store/abc-quillory/bin/quillory","build_time":"unknown","compiler":"","git_commit":")" +
                c + R"(","name":"quillory","nix_build":true,"version":"0.2.0"})");
  EXPECT_EQ(wt::version_body("/usr/bin/quillory"),
            R"({"binary":"/usr/bin/quillory","build_time":"unknown","compiler":"","git_commit":")" + c +
                R"(","name":"quillory","nix_build":false,"version":"0.2.0"})");
  EXPECT_EQ(wt::version_body(""), R"({"binary":"","build_time":"unknown","compiler":"","git_commit":")" + c +
                                      R"(","name":"quillory","nix_build":false,"version":"0.2.0"})");
  EXPECT_EQ(wt::health_body("/usr/bin/quillory"),
            R"({"binary":"/usr/bin/quillory","build_time":"unknown","git_commit":")" + c +
                R"(","service":"quillory","status":"ok"})");
}

TEST_F(StatusRoutes, HealthAndVersionShareCommitAndBinary) {
  auto h = call("GET", "/health");
  auto v = call("GET", "/api/version");
  ASSERT_EQ(h.status, 200);
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(header_of(h, "content-type"), "application/json");
  const std::string c(quillory::core::build_commit());
  EXPECT_EQ(h.body, R"({"binary":")" + self_exe() + R"(","build_time":"unknown","git_commit":")" + c +
                        R"(","service":"quillory","status":"ok"})");
  auto hj = nlohmann::json::parse(h.body), vj = nlohmann::json::parse(v.body);
  EXPECT_EQ(hj["git_commit"], vj["git_commit"]);
  EXPECT_EQ(hj["binary"], vj["binary"]);
  EXPECT_EQ(vj["nix_build"], false);
}

TEST_F(StatusRoutes, DiagnosticsCountOpenDescriptorsByExtension) {
  qy::testing::TempDir dir;
  std::string path = (dir.path() / "index.jsonl").string();
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto r = call("GET", "/api/diagnostics");
  ::close(fd);
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["service"], "quillory");
  EXPECT_EQ(j["binary"], self_exe());
  EXPECT_GE(j["open_fds"].get<int>(), 2);
  // The listing's own descriptor points at a directory without extension.
  EXPECT_GE(j["file_counts"]["(none)"].get<int>(), 1);
  EXPECT_GE(j["file_counts"]["jsonl"].get<int>(), 1);
  // Members in key order.
  EXPECT_TRUE(r.body.starts_with(R"({"binary":)")) << r.body;
  EXPECT_LT(r.body.find("\"file_counts\""), r.body.find("\"open_fds\""));
}

TEST_F(StatusRoutes, BlackboardRecordsAreFixed) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      // Nothing runs behind start and stop: an honest 501, never "started".
      {"POST", "/blackboard/start", 501,
       R"x({"error":"Blackboard tile not started: this server runs no blackboard tile","service":"blackboards","status":"error"})x"},
      {"POST", "/blackboard/stop", 501,
       R"x({"error":"Blackboard tile not stopped: this server runs no blackboard tile","service":"blackboards","status":"error"})x"},
      {"GET", "/blackboard/status", 200,
       R"x({"message":"Blackboard tile status (demo mode)","service":"blackboards","status":"ok"})x"},
      {"GET", "/blackboard/health", 200, R"({"service":"blackboards","status":"ok","version":"1.0.0"})"},
      {"GET", "/api/blackboards/health", 200, R"({"service":"blackboards","status":"ok","version":"1.0.0"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(header_of(r, "content-type"), "application/json") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(StatusRoutes, ApprovalsRedirectsWhateverTheBasePath) {
  for (std::string bp : {"", "/pastebin"}) {
    env.set("BASE_PATH", bp);
    auto r = call("GET", "/approvals");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(header_of(r, "location"), bp + "/run");
    EXPECT_EQ(header_of(r, "content-type"), "");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(StatusRoutes, ToolPagesAreHtmlWithTheBasePathInPlace) {
  auto s = call("GET", "/search");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(header_of(s, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(s.body.find("<title>Search - quillory</title>"), std::string::npos);
  EXPECT_NE(s.body.find(R"(<a href="/">🏠 Home</a><a href="/browse">📚 Browse</a><a href="/api/search">🔍 API</a>)"),
            std::string::npos);
  EXPECT_NE(s.body.find("var BASE = \"\";"), std::string::npos);

  env.set("BASE_PATH", "/pastebin");
  s = call("GET", "/search");
  EXPECT_NE(s.body.find(R"(<a href="/pastebin/browse">📚 Browse</a><a href="/pastebin/api/search">)"),
            std::string::npos);
  EXPECT_NE(s.body.find("var BASE = \"/pastebin\";"), std::string::npos);

  // The runner keeps the double slash in its links; its script drops one "/".
  env.set("BASE_PATH", "/pastebin/");
  auto r = call("GET", "/runner");
  EXPECT_EQ(header_of(r, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Runner — Jolv Pastebin</title>"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<a href="/pastebin//browse">📚 Browse</a>)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(<a href="/pastebin//tile/task-attachments">📋 Tasks</a>)"), std::string::npos);
  EXPECT_NE(r.body.find("var BASE = \"/pastebin/\";"), std::string::npos);

  // The query pages use root paths whatever the base path.
  auto i = call("GET", "/tile/ipld-query");
  EXPECT_EQ(i.status, 200);
  EXPECT_EQ(i.body, wt::ipld_query_page());
  EXPECT_NE(i.body.find("value=\"bafk26ced9e439f678632689aeae842da24c\""), std::string::npos);
  EXPECT_EQ(i.body.find("pastebin"), std::string::npos);
  auto q = call("GET", "/tile/sparql-query");
  EXPECT_EQ(q.body, wt::sparql_query_page());
  EXPECT_NE(q.body.find("<title>SPARQL CID Query</title>"), std::string::npos);
}

TEST(ToolPages, AHostileBasePathStaysInItsContext) {
  const std::string bp = "/x\"><script>alert(1)</script>'";
  for (const std::string& page : {wt::search_page(bp), wt::runner_page(bp)}) {
    EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(page.find("href=\"/x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#39;/browse\""), std::string::npos);
    EXPECT_NE(page.find(R"(var BASE = "/x\"\u003e\u003cscript\u003ealert(1)\u003c/script\u003e'";)"), std::string::npos)
        << page.substr(page.find("var BASE"), 80);
  }
}

// ---- in chromium -------------------------------------------------------------

const std::string kUntil =
    "function until(f,ms){return new Promise(function(res,rej){var t0=Date.now();(function loop(){var v;try{v=f();}"
    "catch(e){}if(v)return res(v);if(Date.now()-t0>(ms||30000))return rej(new Error('timed out'));setTimeout(loop,20);})();});}\n";

class ToolPagesBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = qy::testing::find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed";
    browser.emplace(*chromium);
    qy::http::Router router;
    router.get("/search", [](qy::http::Request&) { return qy::http::Response::html(200, wt::search_page("")); });
    router.get("/runner", [](qy::http::Request&) { return qy::http::Response::html(200, wt::runner_page("")); });
    router.get("/api/search", [](qy::http::Request& req) {
      std::string q = req.query;
      return qy::http::Response::json(
          200, R"({"total":2,"counts":{"paste":1,"git":1},"truncated":true,"results":[)"
               R"({"source":"paste","id":"p1","title":"<b>bold</b>","url":"/paste/p1","match_type":"phrase","timestamp":"t1","size":12,"excerpt":"<i>x</i>"},)"
               R"x({"source":"git","id":"g1","title":"","url":"javascript:alert(1)","match_type":"name","timestamp":"t2","size":3,"excerpt":"e"}],"q":)x" +
                   nlohmann::json(q).dump() + "}");
    });
    router.get("/runner-api/api/tasks", [](qy::http::Request&) {
      return qy::http::Response::json(200, R"([{"name":"<img src=x onerror=alert(1)>","runs":[{"run_id":"r1"}]},{"name":"b","status":"done"}])");
    });
    const std::string search_check = kUntil + R"JS(
d.getElementById('q').value='needle';d.getElementById('src-doc').checked=false;
d.querySelector('#search-form button[type=submit]').click();
return until(function(){return d.querySelectorAll('#results .hit').length===2;}).then(function(){
var hits=d.querySelectorAll('#results .hit');
return [d.getElementById('status').textContent, hits[0].querySelector('a').textContent,
 String(hits[0].querySelector('b')), hits[1].querySelector('.badge').textContent,
 hits[1].querySelector('a').hasAttribute('href'), w.localStorage.getItem('search-sources')].join('|');});)JS";
    const std::string runner_check = kUntil + R"JS(
return until(function(){return d.querySelectorAll('#task-rows tr').length===2&&d.getElementById('pipe-msg').textContent;}).then(function(){
var rows=d.querySelectorAll('#task-rows tr');
return [d.getElementById('task-msg').textContent, rows[0].cells[0].textContent, rows[0].cells[1].textContent,
 String(d.querySelector('#task-rows img')), rows[1].cells[1].textContent,
 d.getElementById('pipe-msg').textContent.slice(0,9)].join('|');});)JS";
    const std::string linked_check = kUntil + R"JS(
return until(function(){return d.querySelectorAll('#results .hit').length===2;}).then(function(){
return [d.getElementById('q').value, d.getElementById('mode').value, d.getElementById('scope').value,
 d.getElementById('src-doc').checked, d.getElementById('src-git').checked, w.location.search].join('|');});)JS";
    for (auto [path, script] : {std::pair<std::string, std::string>{"/check-search", search_check},
                                {"/check-runner", runner_check},
                                {"/check-linked", linked_check}})
      router.get(path, [script](qy::http::Request&) {
        return qy::http::Response::html(200, qy::testing::browser_harness(script));
      });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }
  std::optional<qy::testing::Browser> browser;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::string base;
};

TEST_F(ToolPagesBrowser, SearchShowsAnswersAsText) {
  auto run = browser->run(base + "/check-search", "/search");
  ASSERT_TRUE(run.ok) << run.result << run.log;
  EXPECT_EQ(run.result,
            "2 results  paste:1  git:1  \u2014 budget reached, more may exist|<b>bold</b>|null|[git]|false|paste,git,chat");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(ToolPagesBrowser, SearchInTheAddressRunsAtOnce) {
  auto run = browser->run(base + "/check-linked", "/search?q=first%20paste&mode=all&sources=paste,git");
  ASSERT_TRUE(run.ok) << run.result << run.log;
  EXPECT_EQ(run.result, "first paste|all|all|false|true|?q=first%20paste&mode=all&scope=all&sources=paste%2Cgit");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

TEST_F(ToolPagesBrowser, RunnerLoadsItsSectionsWithoutScriptErrors) {
  auto run = browser->run(base + "/check-runner", "/runner");
  ASSERT_TRUE(run.ok) << run.result << run.log;
  // The pipeline front is absent here: its section says so instead of failing.
  EXPECT_EQ(run.result, "2 tasks|<img src=x onerror=alert(1)>|open|null|done|not JSON:");
  EXPECT_TRUE(run.errors.empty()) << qy::text::join(run.errors, "\n");
}

}  // namespace
