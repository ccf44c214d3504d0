// The card plug-ins in the real program: their place in the registry and
// the start-up log, their actions on real stored pastes through the plug-in
// route (which hands over the stored file) and their cards on the paste
// page (which works on the body) and the card fragment route.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

struct Identity {
  std::string_view name, version, description;
};

// The built-ins of the card folder, in their table order.
const std::vector<Identity> kCards = {
    {"screenshot", "0.1.0", "Headless chromium PNG/PDF capture (disabled: no shell-out)"},
    {"goap", "0.1.0", "GOAP planner tile — shows state, A* plan, tile tasks, agents, narrative via the GOAP API"},
    {"lirrow", "0.1.0", "Lirrow tile — runs the Zantor launch-dialog security proof via the Lirrow API"},
    {"task", "0.1.0", "Task management — track assignments, status, and progress"},
    {"task-enricher", "0.1.0", "task-enricher — YEB plugin verbs (document, enrich) and /api/document API"},
    {"provenor", "0.1.0", "Provenor for Aristotle Project Compilation — task-runner planner cycle"},
    {"planner", "0.1.0", "Task planner — GOAP A* plan, tile tasks, narrative, oracle status"},
    {"textdex", "0.1.0", "Textdex search index — full-text search over paste archive"},
    {"github", "0.1.0", "GitHub issues & PRs — fetch, attach, pull, task, worktree via the gh-actions API"},
    {"repo-onboard", "0.1.0", "repo onboarding plugin status — ops, checks, live results, next steps"},
    {"qr", "1.0.0",
     "Multi-symbol QR transfer: chunk a payload into frames with a checksum, draw the codes, verify a reassembly, and "
     "chart the log."},
    {"p2p", "0.1.0",
     "P2P plugin — libp2p framing, chunk operations, and transport actions.\n         Callable from the pastebin UI or "
     "external FFI consumers."},
    {"doredorev", "0.1.0",
     "cargo-doredorev — submodule vendoring catalog, module tree, shmem index (data in IPLD shmem)"},
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Run in the paste page: which cards are there once its scripts ran.
const char* kPageCheck = R"JS(
var kinds=['screenshot-tile','textdex-tile','doredorev-tile','marrowcap','aimwright','p2p-tile','github-tile','task-enricher-tile','repo-harrowell','qr-forge','qr-telemetry'];
return new Promise(function(res){setTimeout(res,800);}).then(function(){
return kinds.filter(function(k){return d.querySelector('.'+k);}).join(' ');});)JS";

class CardsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.env = home.env();
    for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=off"),
                          std::string("TILES_DIR="), std::string("QUILLORY_LOG=info"), std::string("IPFS_GATEWAYS=,")})
      opts.env.push_back(e);
    opts.output_file = log;
    // The page's own scripts beside the check page.
    std::filesystem::create_directories(work);
    std::filesystem::copy(QL_SOURCE_DIR "/server/static", work / "static", std::filesystem::copy_options::recursive);
    std::ofstream(work / "static" / "check.html") << qy::testing::browser_harness(kPageCheck);
    opts.working_dir = work;
    auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
    ASSERT_TRUE(child) << child.error() << read_file(log);
    server.emplace(std::move(*child));
    base = server->base_url();
    auto made = send("POST", "/api/account", R"({"name":"cards","password":"cards-password"})",
                     {{"Content-Type", "application/json"}});
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
    token = nlohmann::json::parse(made->body)["token"];
  }

  qy::http::ClientResult<qy::http::ClientResponse> send(std::string method, std::string path, std::string body = {},
                                                        qy::http::HeaderPairs headers = {}) {
    qy::http::ClientRequest r;
    r.method = std::move(method);
    r.url = base + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.timeout = 10s;
    return client.send(r);
  }
  qy::http::HeaderPairs auth() const {
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  }
  std::string post_paste(const std::string& content) {
    auto r = send("POST", "/paste", nlohmann::json{{"content", content}, {"title", "card case"}}.dump(), auth());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? nlohmann::json::parse(r->body)["id"].get<std::string>() : "";
  }
  nlohmann::json action(const std::string& plugin, const std::string& id, const std::string& act) {
    auto r = send("POST", "/plugin/" + plugin + "/" + id, nlohmann::json{{"action", act}}.dump(), auth());
    EXPECT_TRUE(r && r->status == 200) << plugin << " " << (r ? r->body : r.error().message);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }

  qy::testing::TestHome home;
  std::filesystem::path log = home.root() / "server.log";
  std::filesystem::path work = home.root() / "work";
  std::optional<qy::testing::Child> server;
  std::string base, token;
  qy::http::Client client;
};

TEST_F(CardsApp, RegistryListsTheCardsInTablePositionOrderAndTheLogAgrees) {
  auto r = send("GET", "/plugins");
  ASSERT_TRUE(r && r->status == 200);
  auto list = nlohmann::json::parse(r->body)["plugins"];
  std::vector<Identity> got;
  std::vector<std::string> keep;
  for (const auto& c : kCards) keep.emplace_back(c.name);
  std::vector<std::string> names, versions, descriptions;
  for (const auto& p : list) {
    const std::string n = p["name"];
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) continue;
    names.push_back(n);
    versions.push_back(p["version"]);
    descriptions.push_back(p["description"]);
  }
  ASSERT_EQ(names.size(), kCards.size()) << r->body;
  for (std::size_t i = 0; i < kCards.size(); ++i) {
    EXPECT_EQ(names[i], kCards[i].name) << i;
    EXPECT_EQ(versions[i], kCards[i].version) << names[i];
    EXPECT_EQ(descriptions[i], kCards[i].description) << names[i];
  }
  const std::string text = read_file(log);
  std::size_t at = 0;
  for (const auto& c : kCards) {
    std::size_t found = text.find("\U0001F50C Registered plugin: " + std::string(c.name) + " v" + std::string(c.version) + "\n", at);
    ASSERT_NE(found, std::string::npos) << c.name << "\n" << text;
    at = found;
  }
}

const std::string kWitness(64, 'a');

TEST_F(CardsApp, ActionsOnStoredPastesAgreeWithThePageAndTheFragmentRoute) {
  struct Case {
    std::string content, plugin, tag, page_mark;
    std::string key, value;  // a member of the route's detect answer
  };
  const std::vector<Case> cases = {
      {"[[screenshot]] of the launch", "screenshot", "screenshot", "class=\"screenshot-tile\"", "is_screenshot", "true"},
      {"the GOAP Plan for today", "goap", "goap", "class=\"aimwright\"", "is_goap", "true"},
      {"[[lirrow]] zantor-launch check", "lirrow", "lirrow", "class=\"marrowcap\"", "is_lirrow", "true"},
      {"2:" + kWitness + ":7:9:68656c6c6f", "p2p", "p2p", "class=\"p2p-tile\"", "is_p2p", "true"},
      {R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":"0.2"},"ops":[{"name":"document","does":"d","args":"{}"}]})",
       "task-enricher", "task_enricher", "class=\"task-enricher-tile\"", "is_task_enricher", "true"},
      {R"({"tile":"repo-onboard","plugin":{"name":"ro","loaded":true},"checks":[{"status":"pass","what":"w"}]})",
       "repo-onboard", "repo_onboard", "class=\"repo-harrowell\"", "is_repo_onboard", "true"},
      {"[[qr-forge]]", "qr", "qr", "class=\"qr-forge\"", "is_qr", "true"},
      {"see https://github.com/o/r/pull/7", "github", "github", "class=\"github-tile\"", "is_github", "true"},
      {"vendored with cargo-doredorev", "doredorev", "doredorev", "class=\"doredorev-tile\"", "is_doredorev", "true"},
      {"[[textdex]] search card", "textdex", "textdex", "class=\"textdex-tile\"", "is_textdex", "true"},
  };
  for (const auto& c : cases) {
    const std::string id = post_paste(c.content);
    ASSERT_FALSE(id.empty());
    auto detect = action(c.plugin, id, "detect");
    EXPECT_EQ(detect.value(c.key, ""), c.value) << c.plugin << ": " << detect.dump();
    EXPECT_NE(detect.value("tile_html", "").find(c.page_mark), std::string::npos) << c.plugin;
    auto page = send("GET", "/paste/" + id);
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find(c.page_mark), std::string::npos) << c.plugin << " not on its page";
    auto fragment = send("GET", "/plugin/" + c.tag + "/" + id);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->status, 200) << c.tag << ": " << fragment->body;
    EXPECT_NE(fragment->body.find(c.page_mark), std::string::npos) << c.tag;
  }
  // The stored file reaches the route: its header and sheaf section are not
  // the paste's text.
  const std::string frame = post_paste("2:" + kWitness + ":7:9:68656c6c6f");
  auto f = action("p2p", frame, "frame");
  EXPECT_EQ(f.value("result", ""), "ok") << f.dump();
  EXPECT_EQ(f.value("payload_len", ""), "5");
  const std::string plain = post_paste("plain words only");
  EXPECT_EQ(action("task", plain, "detect"), (nlohmann::json{{"is_task", "false"}}));
  auto page = send("GET", "/paste/" + plain);
  ASSERT_TRUE(page);
  for (std::string mark : {"p2p-tile", "screenshot-tile", "task-enricher-tile", "qr-forge", "github-tile"})
    EXPECT_EQ(page->body.find(mark), std::string::npos) << mark;
}

TEST_F(CardsApp, PluginActionsNeedASessionAndAnswerThroughTheGuard) {
  const std::string id = post_paste("[[screenshot]]");
  auto anon = send("POST", "/plugin/screenshot/" + id, R"({"action":"png"})", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  bool marked = false;
  for (const auto& [k, v] : anon->headers)
    if (k == "x-tile-auth" && v == "required") marked = true;
  EXPECT_TRUE(marked);
  EXPECT_EQ(action("screenshot", id, "png"),
            (nlohmann::json{{"output", "screenshot capture disabled: no shell-out allowed"}, {"status", "error"}}));
  EXPECT_EQ(action("goap", id, "tile_tasks"),
            (nlohmann::json{{"error", "unknown action: tile_tasks"}, {"status", "error"}}));
}

TEST_F(CardsApp, CardsWithoutATagReachThePageThroughTheirDetect) {
  const std::string id = post_paste("[[tile-plugins]] a task for the planner project");
  auto page = send("GET", "/paste/" + id, {}, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(page && page->status == 200);
  for (std::string mark : {"class=\"task-tile\"", "class=\"planner-tile\"", "class=\"provenor-tile\""})
    EXPECT_NE(page->body.find(mark), std::string::npos) << mark;
  // A paste with none of their words asks for none of them.
  const std::string quiet = post_paste("[[tile-plugins]] quiet words");
  auto other = send("GET", "/paste/" + quiet, {}, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(other && other->status == 200);
  EXPECT_EQ(other->body.find("class=\"task-tile\""), std::string::npos);
  EXPECT_NE(other->body.find("tile plugins"), std::string::npos);
}

TEST_F(CardsApp, PastePagesCarryingEveryCardRunWithoutScriptErrors) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::Browser browser(*chromium);
  const std::string markers =
      "\n[[screenshot]] GOAP Plan [[lirrow]] [[qr-forge]] [[qr-telemetry]] [[p2p]] cargo-doredorev [[textdex]] "
      "https://github.com/o/r/pull/7 it's <b>\"quoted\"</b>\n";
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"({"tile":"task-enricher","plugin":{"name":"task-enricher","version":"0.2"},"ops":[{"name":"document","does":"d","args":"{}"}]})" +
           markers,
       "screenshot-tile textdex-tile doredorev-tile marrowcap aimwright p2p-tile github-tile task-enricher-tile qr-forge "
       "qr-telemetry"},
      {R"({"tile":"repo-onboard","plugin":{"name":"ro"},"next":[{"title":"t","cmd":"make"}]})" + markers,
       "screenshot-tile textdex-tile doredorev-tile marrowcap aimwright p2p-tile github-tile repo-harrowell qr-forge "
       "qr-telemetry"},
  };
  for (const auto& c : cases) {
    const std::string id = post_paste(c.content);
    auto run = browser.run(base + "/static/check.html", "/paste/" + id);
    ASSERT_TRUE(run.ok) << run.dom << run.log;
    EXPECT_EQ(run.result, c.want);
    std::string errors;
    for (const auto& e : run.errors) errors += e + "\n";
    EXPECT_TRUE(run.errors.empty()) << errors;
  }
}

TEST_F(CardsApp, TilePagesListTheMatchingPastesWithTheirCards) {
  const std::string goap = post_paste("tarquel-planner config");
  const std::string lirrow = post_paste("Lirrow proof request");
  post_paste("goap in lower case only");
  auto g = send("GET", "/tiles/goap");
  ASSERT_TRUE(g && g->status == 200);
  EXPECT_NE(g->body.find("<h3 style=\"color:#ffcc00;margin:0 0 6px 0\">\U0001F3AF GOAP: " + goap + "</h3>"), std::string::npos);
  EXPECT_EQ(std::count(g->body.begin(), g->body.end(), '\n') > 0, true);
  std::size_t items = 0;
  for (std::size_t at = g->body.find("aimwright-summary\" style"); at != std::string::npos;
       at = g->body.find("aimwright-summary\" style", at + 1))
    ++items;
  EXPECT_EQ(items, 1u);
  EXPECT_NE(g->body.find("Browse all pastes with &quot;goap&quot;"), std::string::npos);
  auto l = send("GET", "/tiles/lirrow");
  ASSERT_TRUE(l && l->status == 200);
  EXPECT_NE(l->body.find("\U0001F510 Lirrow: " + lirrow + "</h3>"), std::string::npos);
  EXPECT_EQ(l->body.find("GOAP: "), std::string::npos);
}

}  // namespace
