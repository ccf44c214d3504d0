// The desk's write stages and routes on a test server: the tag rewrite (its
// rows, appends made meanwhile, another holder of the catalogue's flock),
// relate over a stand-in graph, enrichment against a loopback enricher,
// recorded pastes, and the routes' answers with and without an agent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <chrono>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "server/core/tests/whole_budget.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/routes.hpp"
#include "server/desk/desk.hpp"
#include "server/desk/desk_stages.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/model/index.hpp"
#include "server/model/records.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::ostrevo {
namespace {

// Runs the desk's write stages against a throwaway spool and task root, both by direct call and
// over HTTP. The fixture points the environment at temporary directories, so a direct call needs
// only files laid there. Tests that go through the routes call serve() first, which makes an
// account and keeps the token that post() sends. Results are checked twice where it matters: in
// the returned JSON and in the files the stage leaves behind.
bool put(const std::filesystem::path& p, std::string_view text) {
  return qy::fs::write_atomic(p, text, qy::fs::AtomicOptions{.mode = 0644, .durable = false}).has_value();
}

// A file that cannot be read gives a visible marker, so a comparison cannot mistake it for an
// empty file.
std::string read(const std::filesystem::path& p) { return qy::fs::read_file(p).value_or("<missing>"); }

class DeskStages : public ::testing::Test {
 protected:
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    std::filesystem::create_directories(spool);
    tasks = home.root() / "tasks";
    std::filesystem::create_directories(tasks);
    env.set("JOLV_ACCOUNTS", spool + "/accounts.jsonl");
    env.set("JOLV_TASKS_DIR", tasks.string());
    env.set("UUCP_SPOOL", spool);
    env.set("TZ", "UTC");
    // With no query set the desk word is "ostrevo", which the rows, slugs and titles below rely
    // on.
    env.unset("OSTREVO_QUERY");
    env.unset("BASE_PATH");
    env.set("IPFS_GATEWAYS", ",");
    // The function returns a reference to a shared setting, so a value left by one test would
    // carry into the next.
    enricher_timeout() = std::chrono::milliseconds(5000);
  }

  // Mounts the desk routes on a loopback server. The account is created first because post() needs
  // its token, and one Sessions object serves both tile_host and the route state. A failed ASSERT
  // in here returns from serve() only, so the calling test runs on.
  void serve() {
    token = accounts::create("ann", "password").value().token;
    auto state = std::make_shared<core::State>();
    tile_host::set_agents(std::make_shared<accounts::Sessions>());
    state->sessions = tile_host::agents();
    core::RouteSink sink(state);
    desk::register_desk_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  qy::http::ClientResponse post(const std::string& path, const std::string& body, bool signed_in = true) {
    qy::http::HeaderPairs h{{"Content-Type", "application/json"}};
    // Without this header the request names no agent, which is how the 401 answers are reached.
    if (signed_in) h.emplace_back("x-agent-token", token);
    return server->send("POST", path, body, h);
  }

  // Lays out one task folder. The Requester line makes it the desk's whatever its slug; the
  // optional ENRICHMENT.md takes it off the list of pending tasks.
  void task(const std::string& slug, bool enriched = false) {
    std::filesystem::create_directories(tasks / slug);
    ASSERT_TRUE(put(tasks / slug / "SYSTEM.md", "# " + slug + "\nRequester: ostrevo\n"));
    if (enriched) ASSERT_TRUE(put(tasks / slug / "ENRICHMENT.md", "done"));
  }

  std::string catalogue() { return read(spool + "/index.jsonl"); }

  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string spool, token;
  std::filesystem::path tasks;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

// One row per case: p1 is tagged already, in other letter case; p2 has no author and a number
// among its keywords; p3 belongs to another author; p4 has an empty author, no keywords and the
// largest unsigned 64-bit number. o1 does not match and repeats a key. Then come a blank line, a
// line that is not JSON, and a last row without a line feed. Some lines end in CR LF.
const char* kRows =
    "{\"id\":\"p1\",\"title\":\"ostrevo one\",\"keywords\":[\"OSTREVO\"],\"author\":\"OsTrEvo\"}\r\n"
    "{\"id\":\"p2\",\"title\":\"ostrevo two\",\"keywords\":[\"ops\",7]}\r\n"
    "{\"title\":\"ostrevo three\",\"id\":\"p3\",\"keywords\":[\"ostrevo\"],\"author\":\"agent-7\"}\n"
    "{\"id\":\"p4\",\"title\":\"ostrevo four\",\"author\":\"\",\"n\":18446744073709551615}\n"
    "{\"z\":1,\"id\":\"o1\",\"title\":\"other\",\"author\":\"bob\",\"z\":2}\n"
    "\n"
    "not json\n"
    "{\"id\":\"o2\",\"title\":\"last\"}";

// Rows that parse are written again with sorted keys and a plain line feed, even o1, whose
// repeated z keeps the last value. The number 7 is dropped from p2's keywords. Only a missing or
// empty author is filled in, the large number survives exactly, and lines that are not JSON pass
// through as they were.
const char* kTagged =
    "{\"author\":\"OsTrEvo\",\"id\":\"p1\",\"keywords\":[\"OSTREVO\"],\"title\":\"ostrevo one\"}\n"
    "{\"author\":\"ostrevo\",\"id\":\"p2\",\"keywords\":[\"ops\",\"ostrevo\"],\"title\":\"ostrevo two\"}\n"
    "{\"author\":\"agent-7\",\"id\":\"p3\",\"keywords\":[\"ostrevo\"],\"title\":\"ostrevo three\"}\n"
    "{\"author\":\"ostrevo\",\"id\":\"p4\",\"keywords\":[\"ostrevo\"],\"n\":18446744073709551615,\"title\":\"ostrevo four\"}\n"
    "{\"author\":\"bob\",\"id\":\"o1\",\"title\":\"other\",\"z\":2}\n"
    "\n"
    "not json\n"
    "{\"id\":\"o2\",\"title\":\"last\"}\n";

TEST_F(DeskStages, TagRewritesRowsAndBacksUpOnce) {
  ASSERT_TRUE(put(spool + "/index.jsonl", kRows));
  auto dry = tag_posts(spool, true);
  ASSERT_TRUE(dry) << dry.error();
  // p1 is the one row already done; p2, p3 and p4 make the three. p3 counts although it has the
  // keyword, because its author is someone else.
  EXPECT_EQ(dry->dump(), "{\"already\":1,\"dry_run\":true,\"index\":\"" + spool + "/index.jsonl\",\"query\":\"ostrevo\",\"tagged\":3}");
  EXPECT_EQ(catalogue(), kRows);
  // A dry run may not even create the state directory.
  EXPECT_FALSE(std::filesystem::exists(state_dir(spool)));

  auto real = tag_posts(spool, false, "ann");
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ((*real)["tagged"], 3);
  EXPECT_EQ((*real)["already"], 1);
  EXPECT_EQ(catalogue(), kTagged);
  // The backup holds the catalogue's bytes as they were before the rewrite, carriage returns
  // included.
  EXPECT_EQ(read(state_dir(spool) / "index.before-tag.jsonl"), kRows);

  // p3 keeps its author and is counted again; the backup stays the first one.
  auto again = tag_posts(spool, false);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["tagged"], 1);
  // p1, p2 and p4 now have both the keyword and the author, whatever the letter case.
  EXPECT_EQ((*again)["already"], 3);
  EXPECT_EQ(read(state_dir(spool) / "index.before-tag.jsonl"), kRows);

  auto missing = tag_posts(spool + "/nowhere", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read " + spool + "/nowhere/index.jsonl: No such file or directory (os error 2)");
}

// Sets appends against rewrites. A rewrite that read the catalogue, let an append in and then
// renamed its own copy into place would drop that line, so the test needs every one of the 200 +
// 300 rows to be there at the end.
TEST_F(DeskStages, TagLosesNoLineAppendedMeanwhile) {
  std::string rows;
  for (int i = 0; i < 200; ++i) rows += "{\"id\":\"ostrevo-" + std::to_string(i) + "\",\"title\":\"t\"}\n";
  ASSERT_TRUE(put(spool + "/index.jsonl", rows));
  std::atomic<bool> done{false};
  std::thread poster([&] {
    for (int i = 0; i < 300; ++i) {
      model::PasteIndex r;
      r.id = "new-" + std::to_string(i);
      r.title = "arrival";
      ASSERT_TRUE(handlers::append_index_record(spool, r));
    }
    done = true;
  });
  int runs = 0;
  // At least three rewrites run even when the poster finishes early.
  while (!done || runs < 3) {
    auto r = tag_posts(spool, false);
    ASSERT_TRUE(r) << r.error();
    ++runs;
  }
  poster.join();
  ASSERT_TRUE(tag_posts(spool, false));
  std::set<std::string> ids;
  std::size_t lines = 0;
  for (const auto& row : load_index(spool)) {
    ids.insert(row["id"].get<std::string>());
    ++lines;
  }
  // The line count and the count of distinct ids are both checked: a lost row lowers both, while a
  // row written twice raises only the first.
  EXPECT_EQ(lines, 500u);
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_TRUE(ids.contains("new-0") && ids.contains("new-299") && ids.contains("ostrevo-199"));
}

// Checks that the tag stage waits for a flock taken outside its own code. A flock belongs to the
// open file description, so a second open in this same process conflicts just as another program's
// would.
TEST_F(DeskStages, TagWaitsForAnotherHolderOfTheCatalogueLock) {
  ASSERT_TRUE(put(spool + "/index.jsonl", "{\"id\":\"ostrevo-1\"}\n"));
  // Another program of the host: holds the flock and appends meanwhile.
  int fd = ::open((spool + "/index.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> finished{false};
  std::thread t([&] {
    EXPECT_TRUE(tag_posts(spool, false));
    finished = true;
  });
  // Gives the tag thread time to reach the lock. A stage that ignored it would be done with a
  // one-row catalogue well within 200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished.load());
  const std::string line = "{\"id\":\"from-elsewhere\"}\n";
  // Written while the lock is still held; closing the descriptor then releases it. The stage has
  // to read after that point, or its rename would drop this line.
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
  t.join();
  // Both rows are there, and only the matching one has gained an author and a keyword.
  EXPECT_EQ(catalogue(), "{\"author\":\"ostrevo\",\"id\":\"ostrevo-1\",\"keywords\":[\"ostrevo\"]}\n{\"id\":\"from-elsewhere\"}\n");
}

xref::Graph fake_graph() {
  xref::Graph g;
  g.counts.tasks = 2;
  g.counts.prs = 3;
  // One more than the 40 rows listed below, so the test can tell the total in counts from the
  // length of the list.
  g.counts.orphans = 41;
  xref::Row r;
  r.slug = "fix";
  r.status = "open";
  r.priority = "P1";
  r.repos = {"o/r"};
  // Differs from the total of 3 above for the same reason: a task's own figure is the length of
  // its list.
  r.prs.resize(2);
  r.post_count = 4;
  r.next = "review";
  g.tasks.push_back(r);
  g.orphans.resize(40);
  return g;
}

// Checks the similarity scores and the graph summary. A score is the number of shared title words
// over the number of distinct words in both: a and c share 2 of 3 (0.667), a and b 2 of 4 (0.5), b
// and c 1 of 4 (0.25). Lists run from the highest score down.
TEST_F(DeskStages, RelateScoresPairsAndSummarisesTheGraph) {
  auto row = [](const std::string& id, const std::string& title) {
    return "{\"id\":\"" + id + "\",\"author\":\"ostrevo\",\"title\":\"" + title + "\"}\n";
  };
  // Nineteen and twenty filler words; with "common" in front, the titles of x and w have 20 and 21
  // distinct words. The x and y prefixes keep the two sets apart, so "common" is all they share.
  std::string w20, w21;
  for (int i = 0; i < 19; ++i) w20 += "xa" + std::string(1, char('a' + i)) + "word ";
  for (int i = 0; i < 20; ++i) w21 += "ya" + std::string(1, char('a' + i)) + "word ";
  ASSERT_TRUE(put(spool + "/index.jsonl", row("a", "alpha beta gamma") + row("b", "beta gamma delta") + row("c", "alpha beta") +
                                              row("c", "alpha beta") + row("x", "common " + w20) + row("y", "common") +
                                              row("w", "common " + w21) + "{\"id\":\"o\",\"title\":\"alpha\"}\n"));
  std::string asked;
  auto r = relate_with(spool, [&](const std::string&, const std::string& q) {
    asked = q;
    return fake_graph();
  });
  ASSERT_TRUE(r) << r.error();
  // The graph is asked for with the desk word, not with anything from the posts.
  EXPECT_EQ(asked, "ostrevo");
  const auto& s = (*r)["similar"];
  EXPECT_EQ(s["a"].dump(), "[{\"id\":\"c\",\"score\":0.667,\"title\":\"alpha beta\"},{\"id\":\"b\",\"score\":0.5,\"title\":\"beta gamma delta\"}]");
  EXPECT_EQ(s["b"].dump(), "[{\"id\":\"a\",\"score\":0.5,\"title\":\"alpha beta gamma\"},{\"id\":\"c\",\"score\":0.25,\"title\":\"alpha beta\"}]");
  // 1 shared token of 20 is listed (0.05); 1 of 21 (y and w) is not.
  EXPECT_EQ(s["y"].dump(), "[{\"id\":\"x\",\"score\":0.05,\"title\":\"common " + w20 + "\"}]");
  // Seven rows are his, with c counted twice, but the map is keyed by id and so holds six entries.
  // The row o has no mark of ostrevo and is in neither, although its title shares a word with a.
  EXPECT_EQ((*r)["posts"], 7);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ((*r)["xref"].dump(),
            "{\"counts\":{\"branches\":0,\"chats\":0,\"cids\":0,\"commits\":0,\"matched\":0,\"orphans\":41,\"posts\":0,\"prs\":3,"
            "\"repos\":0,\"tasks\":2,\"with_posts\":0,\"with_prs\":0},\"orphans\":40,\"tasks\":[{\"chats\":0,\"cids\":0,\"commits\":0,"
            "\"next\":\"review\",\"posts\":4,\"priority\":\"P1\",\"prs\":2,\"repos\":[\"o/r\"],\"slug\":\"fix\",\"status\":\"open\"}]}");
  // The file must hold the same object the caller received.
  auto stored = qy::json::parse(read(state_dir(spool) / "relate.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *r);
}

// One scripted enricher: an answer per task folder name, counted calls.
struct Enricher {
  // Guards answer and requests, which the handler uses while the test thread swaps and reads them.
  std::mutex mu;
  // Must be set before the first request, since calling an empty std::function throws.
  std::function<qy::http::Response(const nlohmann::json&)> answer;
  std::vector<nlohmann::json> requests;
  // Declared last so that it is destroyed first, while the mutex and the list its handler uses
  // still exist.
  std::unique_ptr<qy::testing::LoopbackServer> server;
  Enricher() {
    qy::http::Router r;
    r.post("/api/enrich", [this](qy::http::Request& req) {
      auto all = req.read_all(1 << 20);
      auto v = qy::json::parse(all ? *all : "");
      std::lock_guard g(mu);
      // An unreadable body is stored as null, so the call is still counted.
      requests.push_back(v ? *v : nlohmann::json());
      return answer(requests.back());
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(r)));
  }
};

// Picks the answer by the last part of the folder path. b-fails reports failure; c-quiet leaves
// out "ok", which the stage takes as success; the others succeed with a blank stderr, which must
// not show up in the joined text.
qy::http::Response ok_for(const nlohmann::json& req) {
  std::string dir = req["dir"].is_string() ? req["dir"].get<std::string>() : "";
  std::string slug = std::filesystem::path(dir).filename().string();
  if (slug == "b-fails") return qy::http::Response::json(200, "{\"ok\":false,\"stdout\":\"x\"}");
  if (slug == "c-quiet") return qy::http::Response::json(200, "{\"stderr\":\"warn\\n\"}");
  return qy::http::Response::json(200, "{\"ok\":true,\"stdout\":\"did " + slug + "\",\"stderr\":\"  \"}");
}

TEST_F(DeskStages, EnrichmentAgainstTheStandIn) {
  Enricher e;
  env.set("OSTREVO_ENRICHER", e.server->base_url() + "/");
  task("a-good");
  task("b-fails");
  task("c-quiet");
  task("d-done", true);
  task("e-later");
  serve();

  // In the first row, with no limit given, three of the four pending tasks go out, d-done being
  // enriched already. Naming d-done, even with blanks around it, enriches it again. A limit of 0
  // still sends one task. A dry run for an unknown folder sends a null dir and passes the reply
  // through, while a real run for it makes no call.
  struct Case {
    std::string body;
    std::function<qy::http::Response(const nlohmann::json&)> answer;
    int status;
    std::string result;  // the "result" member, exact
    // Requests that reached the enricher. This can be lower than the number in "invoked", which
    // counts the tasks selected: with limit 50 four are selected, but the "cap reached" answer
    // ends the run after one call.
    std::size_t calls;
  } cases[] = {
      {"{\"record\":false}", ok_for, 200,
       "{\"enriched\":[\"a-good\",\"c-quiet\"],\"invoked\":\"task-enricher enrich \u00d73\",\"ok\":false,"
       "\"stderr\":\"### c-quiet\\nwarn\\n\\n\",\"stdout\":\"### a-good\\ndid a-good\\n### b-fails\\nx\\n### c-quiet\\n\\n\"}",
       3},
      {"{\"dir\":\"  d-done \",\"record\":false}", ok_for, 200,
       "{\"enriched\":[\"d-done\"],\"invoked\":\"task-enricher enrich \u00d71\",\"ok\":true,\"stderr\":\"\",\"stdout\":\"### d-done\\ndid "
       "d-done\\n\"}",
       1},
      {"{\"limit\":0,\"record\":false}",
       [](const nlohmann::json&) { return qy::http::Response::json(429, "{\"error\":\"cap reached\"}"); }, 200,
       "{\"enriched\":[],\"invoked\":\"task-enricher enrich \u00d71\",\"ok\":false,\"stderr\":\"### a-good\\nenricher answered 429 Too Many "
       "Requests: {\\\"error\\\":\\\"cap reached\\\"}\\n\",\"stdout\":\"\"}",
       1},
      {"{\"limit\":50,\"record\":false}",
       [](const nlohmann::json&) { return qy::http::Response::json(500, "{\"error\":\"cap reached today\"}"); }, 200,
       "{\"enriched\":[],\"invoked\":\"task-enricher enrich \u00d74\",\"ok\":false,\"stderr\":\"### a-good\\nenricher answered 500 "
       "Internal Server Error: {\\\"error\\\":\\\"cap reached today\\\"}\\n\",\"stdout\":\"\"}",
       1},
      {"{\"dir\":\"nope\",\"dry_run\":true}",
       [](const nlohmann::json& r) { return qy::http::Response::json(200, "{\"plan\":" + r.dump() + "}"); }, 200,
       "{\"plan\":{\"dir\":null,\"dry_run\":true}}", 1},
      {"{\"dir\":\"nope\"}", ok_for, 200,
       "{\"ok\":true,\"stderr\":\"\",\"stdout\":\"nothing pending — every task already has ENRICHMENT.md\"}", 0},
  };
  for (auto& c : cases) {
    {
      std::lock_guard g(e.mu);
      e.answer = c.answer;
      e.requests.clear();
    }
    auto r = post("/api/ostrevo/enrich", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto v = qy::json::parse(r.body);
    ASSERT_TRUE(v) << r.body;
    // Compared as text, so the exact line breaks in the joined output count too.
    EXPECT_EQ((*v)["result"].dump(), c.result) << c.body;
    EXPECT_TRUE((*v)["paste"].is_null()) << c.body;
    std::lock_guard g(e.mu);
    EXPECT_EQ(e.requests.size(), c.calls) << c.body;
  }
  // Unreadable answer, and a recorded run of exactly one task.
  e.answer = [](const nlohmann::json&) { return qy::http::Response::text(200, "not json"); };
  // The body does not mention "record", and the run is recorded: that is the default. A run that
  // failed is recorded as well.
  auto r = post("/api/ostrevo/enrich", "{\"dir\":\"a-good\"}");
  auto v = qy::json::parse(r.body);
  ASSERT_TRUE(v);
  EXPECT_NE((*v)["result"]["stderr"].get<std::string>().find("### a-good\nenricher answered 200 OK with unreadable body: "), std::string::npos);
  ASSERT_TRUE((*v)["paste"].is_string()) << r.body;
  const std::string id = (*v)["paste"].get<std::string>();
  bool found = false;
  for (const auto& row : load_index(spool))
    if (row["id"] == id) {
      found = true;
      // With exactly one task its slug goes into the title. What follows is the time of the run,
      // so only the start of the year is compared.
      EXPECT_TRUE(row["title"].get<std::string>().starts_with("ostrevo enrich a-good 20")) << row.dump();
      EXPECT_EQ(row["keywords"].dump(), "[\"ostrevo\",\"desk\"]");
    }
  EXPECT_TRUE(found);

  // Nothing selected, a dry run and no enricher: 502.
  qy::testing::ClosedPort closed;
  // The running server picks up the new value, so the enricher's address is read for each request
  // and not once at start.
  env.set("OSTREVO_ENRICHER", "http://127.0.0.1:" + std::to_string(closed.port()));
  r = post("/api/ostrevo/enrich", "{\"dir\":\"nope\",\"dry_run\":true}");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"enricher unreachable at http://127.0.0.1:")) << r.body;
}

// Storing the same text twice gives the same id and adds no second row, so an id made up by the
// caller would point at nothing. The second title is not kept as a row.
TEST_F(DeskStages, RecordTakesTheIdFromTheIntake) {
  // The same text stored before under another title: the answer names that paste.
  auto first = record(spool, "first title", std::string(200, 'w'));
  ASSERT_TRUE(first);
  auto second = record(spool, "second title", std::string(200, 'w'));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto rows = load_index(spool);
  ASSERT_EQ(rows.size(), 1u);
  // The description is the first 160 of the 200 characters, then an ellipsis.
  EXPECT_EQ(rows[0]["description"], std::string(160, 'w') + "\u2026");
}

TEST_F(DeskStages, RoutesWithAndWithoutAnAgent) {
  task("fix-build", true);
  ASSERT_TRUE(put(tasks / "fix-build" / "SKILL.md", "skill"));
  std::filesystem::create_directories(tasks / "ostrevo-bad");
  // These two bytes are not valid UTF-8. The task must still be counted, with nothing of the file
  // in the dossier.
  ASSERT_TRUE(put(tasks / "ostrevo-bad" / "SYSTEM.md", "\xff\xfe"));
  ASSERT_TRUE(put(spool + "/index.jsonl", "{\"id\":\"ostrevo-1\",\"title\":\"Please could you fix the build today\"}\n"));
  serve();
  const std::string refusal = "{\"error\":\"login required for the desk's write stages\",\"login\":\"/login\"}";
  // The refusal has the same text on all five routes and comes before any stage runs.
  for (const char* path : {"/api/ostrevo/tag", "/api/ostrevo/relate", "/api/ostrevo/enrich", "/api/ostrevo/fetch", "/api/ostrevo/build"}) {
    auto r = post(path, "{}", false);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, refusal) << path;
  }
  // Read for each request: the login link gains the prefix although the server was started without
  // one.
  env.set("BASE_PATH", "/pb");
  EXPECT_EQ(post("/api/ostrevo/relate", "{}", false).body,
            "{\"error\":\"login required for the desk's write stages\",\"login\":\"/pb/login\"}");
  // The body reader runs before the gate.
  EXPECT_EQ(post("/api/ostrevo/tag", "{\"dry_run\":1}", false).status, 400);
  env.unset("BASE_PATH");

  // The unknown member x is ignored and does not make the body invalid.
  auto t = post("/api/ostrevo/tag", "{\"dry_run\":true,\"x\":1}");
  EXPECT_EQ(t.status, 200);
  EXPECT_NE(t.body.find("\"dry_run\":true"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state_dir(spool)));
  t = post("/api/ostrevo/tag", "{}");
  EXPECT_NE(t.body.find("\"dry_run\":false,"), std::string::npos) << t.body;
  EXPECT_NE(t.body.find("\"tagged\":1}"), std::string::npos) << t.body;

  auto f = post("/api/ostrevo/fetch", "{\"record\":false}");
  EXPECT_EQ(f.status, 200) << f.body;
  auto fv = qy::json::parse(f.body);
  ASSERT_TRUE(fv);
  EXPECT_EQ((*fv)["tasks"], 2);
  EXPECT_EQ((*fv)["with_enrichment"], 1);
  EXPECT_TRUE((*fv)["paste"].is_null());
  auto dossier = qy::json::parse(read(state_dir(spool) / "dossier.json"));
  ASSERT_TRUE(dossier);
  // The folder with the unreadable brief keeps its entry, but the entry is empty.
  EXPECT_EQ((*dossier)["ostrevo-bad"].dump(), "{}");
  EXPECT_EQ((*dossier)["fix-build"]["SKILL.md"].dump(), "{\"bytes\":5,\"text\":\"skill\"}");

  auto b = post("/api/ostrevo/build", "{}");
  EXPECT_EQ(b.status, 200) << b.body;
  auto bv = qy::json::parse(b.body);
  ASSERT_TRUE(bv);
  ASSERT_TRUE((*bv)["paste"].is_string()) << b.body;
  // The title is shaped like an ask, yet requests is 0: asks are taken from the post's text, and
  // this post has no text file. The one post is tagged by the run above.
  EXPECT_EQ((*bv)["counts"].dump(), "{\"covered\":0,\"enriched\":1,\"open\":1,\"posts\":1,\"requests\":0,\"tagged\":1,\"tasks\":2}");
  EXPECT_TRUE(read(state_dir(spool) / "digest.md").starts_with("# OSTREVO desk — coverage\n"));

  auto page = server->get("/ostrevo");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(qy::testing::header_of(page, "cache-control"), "no-store");
  EXPECT_NE(page.body.find("<h1>OSTREVO desk</h1>"), std::string::npos);
  auto api = server->get("/api/ostrevo");
  EXPECT_EQ(api.status, 200);
  EXPECT_LT(api.body.find("\"counts\""), api.body.find("\"posts\":["));
}

// Every desk route reads its posts' texts under a share of the whole-paste
// budget: with the budget held elsewhere and no wait allowed each answers
// 503 and writes nothing. A post's text is read to FILE_VIEW_LIMIT bytes:
// its asks come from that much, its length is the whole text's.
TEST_F(DeskStages, TextsAreReadWithinTheirBoundAndUnderTheBudget) {
  core::Bounds b;
  // With no wait a route that finds the budget taken answers at once, so the test need not sit
  // through one.
  b.paste_work_wait_seconds = 0;
  b.file_view = 64;
  core::set_bounds(b);
  // 49 bytes with its line feed; after the 10 bytes of header it ends at byte 59, inside the bound
  // of 64. The second ask starts beyond the hundred x and so lies outside it.
  const std::string line = "Please could you look at the failing build today\n";
  ASSERT_TRUE(put(spool + "/ostrevo-1.txt", "Title: t\n\n" + line + std::string(100, 'x') + "\n" +
                                                "Could you also rotate the deploy key this week\n"));
  ASSERT_TRUE(put(spool + "/index.jsonl", "{\"id\":\"ostrevo-1\",\"title\":\"ostrevo asks\"}\n"));
  serve();
  {
    // Holds the whole budget until the end of this block; the request after the block needs it
    // free again.
    auto held = core::testing::hold_whole(core::paste_work_budget());
    ASSERT_EQ(core::paste_work_budget().in_flight(), core::paste_work_budget().capacity());
    for (const char* path : {"/api/ostrevo/relate", "/api/ostrevo/fetch", "/api/ostrevo/build"}) {
      auto r = post(path, "{\"record\":false}");
      EXPECT_EQ(r.status, 503) << path << ": " << r.body;
      EXPECT_EQ(qy::testing::header_of(r, "retry-after"), "2") << path;
    }
    for (const char* path : {"/ostrevo", "/api/ostrevo"}) EXPECT_EQ(server->get(path).status, 503) << path;
    EXPECT_FALSE(std::filesystem::exists(state_dir(spool))) << "a refused stage wrote its state";
  }
  auto api = server->get("/api/ostrevo");
  // The bounds are shared by the process. They are put back before the first ASSERT, because a
  // failure there returns and would leave the small values to later tests.
  core::set_bounds(core::Bounds{});
  ASSERT_EQ(api.status, 200) << api.body;
  auto v = qy::json::parse(api.body);
  ASSERT_TRUE(v);
  const auto& post = (*v)["posts"][0];
  // 49 + 101 + 46 = 196 bytes: the whole text without its header lines, though only the start of
  // it was read for asks.
  EXPECT_EQ(post["body_bytes"], line.size() + 101 + 46);  // trimmed: no last line feed
  // Only the first ask is listed; the one past the bound is not seen.
  EXPECT_EQ(post["requests"], nlohmann::json({"Please could you look at the failing build today"}));
  // A share is kept until its answer's last byte is written, which the
  // client can read a moment before the server learns of it.
  for (int i = 0; i < 200 && core::paste_work_budget().in_flight() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(core::paste_work_budget().in_flight(), 0u);
}

}  // namespace
}  // namespace quillory::ostrevo
