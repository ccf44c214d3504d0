// The priority page and API through their routes, on a fixture spool.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/cards_data/cards.hpp"
#include "server/intake/sessions.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/reading/routes.hpp"
#include "server/work/priority_page.hpp"
#include "server/work/priority_queue.hpp"
#include "server/work/priority_routes.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::priority {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The parent directories are made first, since opening an ofstream creates a file but no
// directory. A second put on the same path replaces the content, and the temporary stream is
// closed at the end of its statement, so the server reads a complete file.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(PriorityPage, Escaper) {
  // The first case holds the rule that input is never taken as already escaped: the ampersand of
  // an entity is escaped again. Bytes outside ASCII pass through unchanged.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"&lt;", "&amp;lt;"},
      {"it's", "it&#x27;s"},
      {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
      {"plain text ü", "plain text ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.want) << c.in;
}

TEST(PriorityPage, BadgesLimitsAndRepoFilter) {
  EXPECT_EQ(badge("running"), "\U0001F7E1 building");
  EXPECT_EQ(badge("error"), "\u26A0\uFE0F error");
  EXPECT_EQ(badge("unsupported"), "\u26AA unsupported");
  EXPECT_EQ(badge("queued"), "\u26AA pending");
  // An absent limit, zero and a value above the maximum all give the default 200; the value is not
  // clamped, so 1001 against a maximum of 1000 gives 200 and not 1000. The maximum itself is still
  // accepted.
  struct Limit {
    std::optional<std::uint64_t> asked;
    std::uint64_t max, want;
  } limits[] = {
      {std::nullopt, 1000, 200}, {0, 1000, 200},       {1001, 1000, 200},   {2001, 2000, 200},
      {7, 1000, 7},              {1000, 1000, 1000},   {2000, 2000, 2000},  {UINT64_MAX, 2000, 200},
  };
  // The 99999 only labels the absent case in a failure message; limit_param still receives the
  // empty optional.
  for (const auto& l : limits) EXPECT_EQ(limit_param(l.asked, l.max), l.want) << l.asked.value_or(99999);

  // The item stores its repository in mixed case with a trailing slash, so the comparison has to
  // level both sides. " acme/TOOL/ " finds Acme/Tool/, and a filter without a slash is compared
  // with the whole name after the slash: "name" finds x/name, while "ame" finds nothing although
  // it ends that name.
  Item it;
  it.links.github = {{"Acme/Tool/", std::nullopt, "repo"}, {"x/name", std::nullopt, "repo"}};
  it.state = "pending";
  struct Repo {
    std::string_view filter;
    bool want;
  } repos[] = {{" acme/TOOL/ ", true}, {"tool", true}, {"name", true}, {"ame", false}, {"x/myname", false}, {"", true}};
  for (const auto& r : repos) EXPECT_EQ(matches(it, "", "", normalize_repo(r.filter)), r.want) << r.filter;
  EXPECT_TRUE(matches(it, "tiles", "", ""));  // an unknown kind does not filter
  // A known kind does filter, and this item has neither tile nor ipfs links, so both kinds turn it
  // away.
  EXPECT_FALSE(matches(it, "tile", "", ""));
  EXPECT_FALSE(matches(it, "ipfs", "", ""));
  EXPECT_FALSE(matches(it, "", "approved", ""));
}

// An item whose fields hold characters that need escaping: an apostrophe in the id, tags in the
// title and the command, a space in the tile name and the task. The run has no exit code, so a
// test can see how a missing one is shown.
Item sample() {
  Item it;
  it.id = "p'1";
  it.title = "Fix <b>";
  it.filename = "p.txt";
  it.timestamp = "t";
  it.links.github = {{"o/r", "main", "tree"}};
  it.links.ipfs = {{"bafybeigdyrztrdwgsrdlo3ojt4v5rzozbkqjmchuqyeoe6xbd5qmgrvyay", "dir"}};
  it.links.tiles = {{"my tile", "static", "/d"}};
  it.priority = 63;
  it.state = "approved";
  it.task = "2025-01-01-a b";
  RunRecord r;
  r.recipe = "cargo";
  r.command = "make <all>";
  it.last_run = r;
  return it;
}

// The apostrophe in the id must come out in three forms, one for each place it lands: &#x27; in
// text and attributes, %27 in a URL path, and \x27 inside the script string of onclick. Mixing
// them up would break the markup, the link or the call.
TEST(PriorityPage, Row) {
  const std::string row = render_row("/b'x", sample());
  // The whole row is compared, so a change in markup, order or white space fails here. The ipfs
  // label keeps the first 14 characters of the identifier and an ellipsis, while its href carries
  // the full one.
  const std::string want =
      "<tr data-pid=\"p&#x27;1\">\n"
      "<td><a href=\"/b&#x27;x/paste/p%271\">Fix &lt;b&gt;</a>"
      "<div style=\"font-size:11px;margin-top:2px\"><a href=\"/b&#x27;x/xref?q=2025-01-01-a%20b\">\u27F6 2025-01-01-a b</a></div>"
      "<div style=\"color:#555;font-size:11px;margin-top:4px\">cargo \u00B7 make &lt;all&gt; \u00B7 exit \u2014</div>"
      "<div class=\"id\">p&#x27;1</div></td>\n"
      "<td class=\"links\"><a class=\"gh\" target=\"_blank\" href=\"https://github.com/o/r\">\U0001F419 o/r@main</a>"
      "<a class=\"ip\" target=\"_blank\" href=\"/b&#x27;x/ipfs/bafybeigdyrztrdwgsrdlo3ojt4v5rzozbkqjmchuqyeoe6xbd5qmgrvyay\">"
      "\U0001F9E9 bafybeigdyrztr\u2026</a>"
      "<a class=\"ip\" target=\"_blank\" href=\"/b&#x27;x/tile/my%20tile/\">\U0001F9E9 my tile <span style=\"color:#666\">static</span></a></td>\n"
      "<td class=\"pri\">63</td>\n"
      "<td id=\"state-p&#x27;1\" class=\"approved\">\U0001F7E2 approved</td>\n"
      "<td><button class=\"approve\" onclick=\"PRIORITY.decide('p\\x271','approve','/b\\x27x')\">\u2705 Approve</button> "
      "<button class=\"reject\" onclick=\"PRIORITY.decide('p\\x271','reject','/b\\x27x')\">\u274C Reject</button>"
      "<div id=\"log-p&#x27;1\" class=\"log\"></div></td>\n</tr>";
  EXPECT_EQ(row, want);
  // The sparse counterpart: without a task the xref line disappears, but a run with an empty
  // recipe and command still prints both separators. A negative exit code is shown as it is, not
  // as the dash that stands for a missing one.
  Item bare;
  bare.id = "q";
  bare.title = "Q";
  bare.state = "pending";
  bare.last_run = RunRecord{};
  bare.last_run->exit_code = -2;
  const std::string r2 = render_row("", bare);
  EXPECT_TRUE(has(r2, "<td><a href=\"/paste/q\">Q</a><div style=\"color:#555;font-size:11px;margin-top:4px\"> \u00B7  \u00B7 exit -2</div><div class=\"id\">q</div></td>")) << r2;
}

TEST(PriorityPage, SummaryAndFilters) {
  std::vector<Item> none;
  // Trailing slashes of the base are dropped before links are built, so "/base//" gives
  // "/base/priority". With no scan summary the count line gives the size of the queue instead of
  // the number of records scanned.
  const std::string empty = render_page("/base//", none, "", "", "", std::nullopt, 200);
  EXPECT_TRUE(has(empty, "<tr><td colspan=\"5\" style=\"color:#666\">No queue entries yet \u2014 press Rescan, or post a paste with a GitHub or IPFS link.</td></tr>"));
  EXPECT_TRUE(has(empty, ">0 items in the queue \u00B7 showing 0 of 0</div>"));
  EXPECT_TRUE(has(empty, "<a href=\"/base/\">\U0001F3E0 Home</a>"));
  EXPECT_TRUE(has(empty, "<a class=\"filter on\" href=\"/base/priority?kind=&state=\">all links</a> "
                         "<a class=\"filter\" href=\"/base/priority?kind=github&state=\">\U0001F419 github</a>"));
  EXPECT_TRUE(has(empty, "<a class=\"filter on\" href=\"/base/priority?kind=&state=\">any state</a> "
                         "<a class=\"filter\" href=\"/base/priority?kind=&state=pending\">\u26AA pending</a>"));
  EXPECT_TRUE(has(empty, "onclick=\"PRIORITY.rescan('/base')\""));
  // The base also reaches the page script, as a quoted argument, so the script can build its
  // request paths under the same prefix.
  EXPECT_TRUE(has(empty, "})(\"/base\");\n</script>"));

  // Of three copies the third gets another repository, so the filter " O/R/ " leaves two, and the
  // limit of 1 shows one of them. The "3 of 9" comes from the summary and not from the filtered
  // list, and the hint suggests limit=2 because two items match.
  std::vector<Item> items(3, sample());
  items[1].id = "x";
  items[2].links.github = {{"o/other", std::nullopt, "repo"}};
  const ScanSummary sum{"2025-01-01T00:00:00+00:00", "/s", 9, 3};
  const std::string page = render_page("", items, "github", "approved", " O/R/ ", sum, 1);
  EXPECT_TRUE(has(page, ">3 of 9 records carry code links \u00B7 scanned 2025-01-01T00:00:00+00:00 \u00B7 showing 1 of 2"
                        " \u2014 narrow it with a filter, or ask /api/priority?limit=2 for JSON</div>"));
  // The link of the repository chip keeps kind and state but carries no repository, so following
  // it takes that filter off.
  EXPECT_TRUE(has(page, "<a class=\"filter on\" href=\"/priority?kind=github&state=approved\">\U0001F419 o/r \u2715</a>"));
  EXPECT_TRUE(has(page, "<a class=\"filter on\" href=\"/priority?kind=github&state=approved\">\U0001F7E2 approved</a>"));
  EXPECT_EQ(page.find("data-pid=\"x\""), std::string::npos);  // beyond the limit
}

// Runs the routes in a real loopback server over a temporary spool, so that status, headers and
// body are checked as a client gets them. Tests write queue files straight into the state
// directory, and the server picks them up on the next request.
class PriorityApi : public ::testing::Test {
 protected:
  void SetUp() override {
    home.apply_env();
    // With PRIORITY_DIR set in the caller's environment the queue files could land elsewhere,
    // while the tests look for them in .priority under the spool. BASE_PATH would change the links
    // in the same way.
    env.unset("PRIORITY_DIR");
    env.unset("BASE_PATH");
    spool = home.spool();
    state = spool / ".priority";
    auto st = std::make_shared<core::State>();
    st->sessions = std::make_shared<accounts::Sessions>();
    // The token must come from the same Sessions object that the routes hold through the state,
    // otherwise the cookie sent by decide would name an unknown session.
    token = st->sessions->issue("alice");
    core::RouteSink sink(st);
    register_routes(sink);
    // The reading routes are needed as well, because two of the tests open /paste/ pages.
    handlers::register_reading_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    base = server->base_url();
  }
  // The paste page hooks are not members of the fixture and outlive its server, so they are
  // cleared here; otherwise one test's hooks would still be in place for the next.
  void TearDown() override { handlers::clear_paste_page_hooks(); }
  qy::http::ClientResponse get(const std::string& path) { return qy::testing::call(base, "GET", path); }
  // The id goes into the path without percent-encoding, so pass only ids that need none. With
  // signed_in false the cookie is left out and the request is anonymous.
  qy::http::ClientResponse decide(const std::string& id, const std::string& body, bool signed_in = true) {
    qy::http::HeaderPairs h{{"Content-Type", "application/json"}};
    if (signed_in) h.push_back({"Cookie", "jolv_session=" + token});
    return qy::testing::call(base, "POST", "/api/priority/" + id + "/decide", body, h);
  }

  // Members are destroyed in reverse order, so the server goes first, while the environment and
  // the temporary spool it reads from still exist. Keep server last.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  fs::path spool, state;
  std::string token, base;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(PriorityApi, ListItemDecideAndLog) {
  put(spool / "code.txt", "Title: code\n\nhttps://github.com/o/r/commit/abc\n");
  put(spool / "plain.txt", "Title: plain\n\nnothing\n");
  put(spool / "index.jsonl", "{\"id\":\"code\",\"filename\":\"code.txt\",\"timestamp\":\"2025\"}\n{\"id\":\"plain\",\"filename\":\"plain.txt\"}\n");

  // This id is not in the index, so the answer is a 404 in JSON that names the id.
  auto missing = get("/api/priority/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"nowhere is not in the priority queue"})");

  // The item answer scans the stale queue once.
  auto one = get("/api/priority/code");
  ASSERT_EQ(one.status, 200) << one.body;
  // Comparing the raw text pins the key order and shows that unset fields are sent as null and not
  // left out.
  EXPECT_EQ(one.body,
            R"({"decided_at":null,"id":"code","last_run":null,"links":{"github":[{"kind":"commit","reference":"abc","repo":"o/r"}],)"
            R"("ipfs":[],"tiles":[]},"log_tail":null,"note":null,"priority":40,"reviewer":null,"runs":0,"state":"pending"})");
  // The record was scanned together with the other one, but it has no code link and so never
  // became a queue item.
  EXPECT_EQ(get("/api/priority/plain").status, 404);

  // The refusal has to come before anything is stored, hence the check that no decisions file
  // appeared.
  auto anonymous = decide("code", R"({"decision":"approve"})", false);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_FALSE(fs::exists(state / "decisions.jsonl"));

  // A body without a decision is treated like an empty word and gets the same message; a body that
  // is not JSON is also a 400.
  auto empty = decide("code", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"decision must be approve or reject, not \"\""})");
  EXPECT_EQ(decide("code", "{nope").status, 400);

  // The stored note is cut at 500 characters, not bytes. 500 characters are 250 pairs of 2 + 3
  // bytes, so 1250 of the 1500 bytes remain and no character is split.
  std::string note;
  for (int i = 0; i < 300; ++i) note += "é€";  // 600 characters
  // A reviewer made of blanks counts as none given, and the route puts "web" in its place.
  auto ok = decide("code", json{{"decision", "approve"}, {"reviewer", "  "}, {"note", note}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer = json::parse(ok.body);
  EXPECT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer["state"], "approved");
  EXPECT_EQ(answer["reviewer"], "web");
  EXPECT_TRUE(answer["last_run"].is_null());
  auto stored = item(spool.string(), "code");
  ASSERT_TRUE(stored && stored->note);
  EXPECT_EQ(*stored->note, note.substr(0, 250 * 5));  // 500 characters of 2 and 3 bytes

  // Times are compared as text, so "9999" sorts after the time of the approval just made and the
  // run's state replaces "approved".
  put(state / "runs.jsonl", R"({"id":"code","state":"passed","started_at":"9999","recipe":"r","exit_code":0,"log":"ok"})" "\n");
  put(state / "logs" / "code.log", "the build said hello\n");
  auto after = json::parse(get("/api/priority/code").body);
  EXPECT_EQ(after["state"], "passed");
  EXPECT_EQ(after["runs"], 1);
  EXPECT_EQ(after["log_tail"], "the build said hello\n");
  // The run line left out command, duration, finish time, message and source; they come back as
  // empty text, zero or null, so a client finds the same keys for a short line.
  EXPECT_EQ(after["last_run"].dump(),
            R"({"command":"","duration_ms":0,"exit_code":0,"finished_at":null,"id":"code","log":"ok","message":null,"recipe":"r","source":"","started_at":"9999","state":"passed"})");

  auto log = get("/api/priority/code/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.body, "the build said hello\n");
  auto nolog = get("/api/priority/plain/log");
  EXPECT_EQ(nolog.status, 404);
  EXPECT_EQ(nolog.body, "no build log for plain\n");
  EXPECT_EQ(qy::testing::header_of(nolog, "content-type"), "text/plain; charset=utf-8");

  // A limit that is not a number is refused, unlike one out of range, which falls back to the
  // default.
  auto refused = get("/api/priority?kind=github&limit=null");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Query deserialize error: limit: expected a whole number (digits only)");
  auto list = json::parse(get("/api/priority?kind=github&limit=5").body);
  EXPECT_EQ(list["counts"].dump(), R"({"returned":1,"total":1})");
  EXPECT_EQ(list["spool"], spool.string());
  EXPECT_EQ(list["state_dir"], state.string());
  EXPECT_EQ(list["items"][0]["id"], "code");
  EXPECT_EQ(list["items"][0].size(), 14u);
  // The item has passed by now, so nothing is returned for pending, yet total still says 1: it
  // counts the queue before the filter.
  EXPECT_EQ(json::parse(get("/api/priority?state=pending").body)["counts"].dump(), R"({"returned":0,"total":1})");
}

TEST_F(PriorityApi, PageScansWhenStaleAndThePastePageShowsTheItem) {
  const std::string doc = R"({"protocol":"jolv-tile/1","name":"demo","title":"Demo","provider":{"kind":"static","dir":"/srv"}})";
  put(spool / "tile.txt", "Title: tile\n\n" + doc + "\n");
  put(spool / "index.jsonl", "{\"id\":\"tile\",\"filename\":\"tile.txt\"}\n");
  // Set while the server is already running, so the page must read the base for each request. The
  // tile link below shows the prefix with one slash where "/q/" meets the path.
  env.set("BASE_PATH", "/q/");
  auto page = get("/priority");
  ASSERT_EQ(page.status, 200);
  // The records wording appears only when this request did the scan, which proves that opening the
  // page on a stale queue scans it.
  EXPECT_TRUE(has(page.body, ">1 of 1 records carry code links \u00B7 scanned ")) << page.body;
  EXPECT_TRUE(has(page.body, "<a class=\"ip\" target=\"_blank\" href=\"/q/tile/demo/\">"));
  // Fresh now: the summary tells the queue's size.
  EXPECT_TRUE(has(get("/priority").body, ">1 items in the queue \u00B7 showing 1 of 1</div>"));

  env.unset("BASE_PATH");
  // Written behind the server's back: the paste page has to read the decision from the file,
  // without a new scan or a call to the API.
  put(state / "decisions.jsonl", R"({"id":"tile","decision":"approve","at":"2025"})" "\n");
  auto paste = get("/paste/tile");
  ASSERT_EQ(paste.status, 200);
  EXPECT_TRUE(has(paste.body, "<span id=\"tile-launch-state-tile\" style=\"color:#ffcc00\">approved</span>")) << paste.body;
}

TEST_F(PriorityApi, TheLinksCardShowsTheItem) {
  cards::install_cards();
  put(spool / "code.txt", "Title: code\n\nbuild https://github.com/o/r/tree/main\n");
  put(spool / "index.jsonl", "{\"id\":\"code\",\"filename\":\"code.txt\"}\n");
  // Opening a paste does not scan, so the card says "not queued" although the paste has a code
  // link. The item request after it does the scan.
  EXPECT_TRUE(has(get("/paste/code").body, "<span id=\"links-state-code\" class=\"pending\">not queued</span>"));
  ASSERT_EQ(get("/api/priority/code").status, 200);
  // There is no decision to compare with, so the run's state counts whatever its start time says.
  put(state / "runs.jsonl", R"({"id":"code","state":"failed","started_at":"1","recipe":"make","exit_code":2})" "\n");
  const std::string page = get("/paste/code").body;
  EXPECT_TRUE(has(page, "<span id=\"links-state-code\" class=\"failed\">failed</span>")) << page;
}

}  // namespace
}  // namespace quillory::priority
