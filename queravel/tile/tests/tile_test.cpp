/*
 * Exercises the tile build from a queue snapshot to the files under a mount root, and the reload
 * request that may follow. Cases that run the build create a Root, which copies the fixture
 * checkout into a temporary directory and points QUERAVEL_ROOT at it; they then pass JSON options
 * to run and check the result, the files or the error text. The fragment and loopback cases call
 * the functions directly and write nothing. Reload cases talk to a scripted HTTP peer and inspect
 * the request it received. Expected markup and JSON come from golden files, so a deliberate output
 * change must be made in the fixtures too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "queravel/queue/snapshot.hpp"
#include "queravel/tile/tile.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace queravel::tile {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
const fs::path kFixtures = QUERAVEL_TILE_FIXTURES;

// A failed read records a test failure and returns an empty string, so the calling test carries on
// to its own checks.
std::string read(const fs::path& p) {
  auto t = qy::fs::read_file(p);
  EXPECT_TRUE(t) << p << ": " << (t ? "" : t.error());
  return t.value_or("");
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A checkout root copied from the fixture, and a mount root beside it.
struct Root {
  // Declared first and therefore destroyed last, so the directory outlives vars, which was given a
  // path inside it.
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv vars;
  // Passed to build on each run; a test may change it beforehand, as the timeout case does with
  // reload_timeout.
  Env env;
  Root() {
    fs::copy(kFixtures / "root", dir.path() / "root", fs::copy_options::recursive);
    vars.set("QUERAVEL_ROOT", root().string());
    // A token in the environment of whoever runs the tests would otherwise add a header to the
    // reload request and break the case that expects none.
    vars.unset("JOLV_TILE_PUBLISH_TOKEN");
  }
  fs::path root() const { return dir.path() / "root"; }
  fs::path watch() const { return root() / "data/repo-watch"; }
  // Not created here: build has to make it, and tests use its absence to show that a refused run
  // wrote nothing.
  fs::path mounts() const { return dir.path() / "mounts"; }
  // Adds the temporary mount root when the caller gives none; without it build would fall back to
  // its default path outside the test directory.
  std::expected<Json, std::string> run(Json args) {
    if (!args.contains("mounts")) args["mounts"] = mounts().string();
    auto o = opts::Opts::parse(args.dump());
    EXPECT_TRUE(o);
    return build(*o, env);
  }
};

std::vector<TileRow> fixture_rows() {
  auto snap = queue::read_snapshot(kFixtures / "root/data/repo-watch/2026-11-24.json");
  EXPECT_TRUE(snap) << snap.error();
  // Matched to the repos by position, so the fixture snapshot may hold at most three. The values
  // cover a repo that is not listed, one listed with zero and one with a positive count.
  const std::optional<std::uint64_t> mentions[] = {std::nullopt, 0, 4};
  std::vector<TileRow> rows;
  for (std::size_t i = 0; i < snap->repos.size(); ++i) rows.push_back(TileRow::of(snap->repos[i], mentions[i]));
  return rows;
}

TEST(Tile, FragmentsMatchTheGoldens) {
  const auto rows = fixture_rows();
  EXPECT_EQ(html_rows(rows), read(kFixtures / "rows.html"));
  // Values are given by position, so adding or reordering fields in queue::Counts changes what
  // each number stands for.
  queue::Counts c{3, 2, 1, 2, 2, 1, 2, 1, 1, 0, 7};
  EXPECT_EQ(html_chips(c, Json::parse(R"({"7d":5,"30d":2,"never":1})"), 1), read(kFixtures / "chips.html"));
  // Null activity: the three chips with 0; no activity: none of them.
  const std::string null_chips = html_chips(c, Json(nullptr), 0);
  EXPECT_NE(null_chips.find("<div class=\"chip ok\"><b>0</b><span>org pushed 7d</span></div><div class=\"chip \"><b>0</b><span>8\u201330d</span></div><div class=\"chip \"><b>0</b><span>never pushed</span></div>"),
            std::string::npos) << null_chips;
  // Eight fixed chips and three activity chips make 11; a named count of 0 adds no twelfth.
  EXPECT_EQ(count(null_chips, "class=\"chip"), 11u);
  EXPECT_EQ(count(html_chips(c, std::nullopt, 0), "class=\"chip"), 8u);
  EXPECT_EQ(html_rows({}), "");
}

TEST(Tile, BuildWritesTheThreeFiles) {
  Root r;
  auto a = r.run({{"date", "2026-11-24"}});
  ASSERT_TRUE(a) << a.error();
  const auto index = r.mounts() / "queravel/index.html";
  const std::string page = read(index);
  // The tile link shows the default base because no base option is given, and reload is null
  // without the flag. The byte count is compared with the size of the file read back.
  EXPECT_EQ(*a, Json::parse(R"({"bytes":)" + std::to_string(page.size()) + R"(,"index":")" +
                            index.string() + R"(","reload":null,"rows":3,"tile":"http://127.0.0.1:8090/tile/queravel/"})"));
  EXPECT_EQ(read(r.mounts() / "queravel/queue.json"), read(kFixtures / "queue.json"));
  std::string mount = read(kFixtures / "mount.json");
  // The temporary paths differ between runs, so the golden holds markers that are swapped for the
  // real roots before comparing.
  replace_all(mount, "@MOUNTS@", r.mounts().string());
  replace_all(mount, "@ROOT@", r.root().string());
  EXPECT_EQ(read(r.mounts() / "queravel.json"), mount);

  // These are the goldens of the fragment test, so the mentions and activity that build reads from
  // the fixture must render the same as the values hard-coded there.
  EXPECT_NE(page.find("<tbody id=\"rows\">" + read(kFixtures / "rows.html") + "</tbody>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"chips\" id=\"chips\">" + read(kFixtures / "chips.html") + "</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<title>queravel \u00b7 2026-11-24</title>"), std::string::npos);
  EXPECT_NE(page.find("measured 2026-11-24. from a snapshot in data/repo-watch, rendered by the `queravel` YEB plugin</div>"),
            std::string::npos);
  for (auto tab : {">All 3<", ">Open PRs 2<", ">Behind 2<", ">No mirror 1<", ">Dead remotes 1<", ">Moved 1<",
                   ">Named in pastes 1<"})
    EXPECT_NE(page.find(tab), std::string::npos) << tab;
  // The data cannot end the script element or open a comment in it.
  EXPECT_NE(page.find(R"("t":"Fix <\/script> in docs")"), std::string::npos);
  // Only the comment opener is rewritten. The <script> behind it can stay, because an HTML parser
  // gives it special meaning inside a script element only after "<!--".
  EXPECT_NE(page.find(R"("t":"\u003c!--<script> trick")"), std::string::npos);
  EXPECT_EQ(count(page, "</script>"), 1u);
  EXPECT_EQ(count(page, "<!--"), 0u);
  // A placeholder in the template with no entry in the map given to fill would be left in the page
  // and caught here.
  for (auto ph : {"__DATE__", "__STAMP__", "__NOTE__", "__SELECTED__", "__PRS__", "__BEHIND__", "__NOMIRROR__",
                  "__DEAD__", "__MOVED__", "__NAMED__", "__DATA__", "__CHIPS__", "__ROWS__"})
    EXPECT_EQ(page.find(ph), std::string::npos) << ph;
}

// Puts placeholder names into a repo name and a PR title. If fill scanned the text it had
// inserted, the rows and data would be expanded a second time inside those values and the counts
// of 1 would rise.
TEST(Tile, PlaceholderNamesInValuesStayAsTheyAre) {
  Root r;
  std::string snap = read(r.watch() / "2026-11-24.json");
  replace_all(snap, "orvanel/dead", "orvanel/__ROWS__");
  replace_all(snap, "Fix </script> in docs", "__DATA__ and __CHIPS__");
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "2026-11-24.json", snap));
  auto a = r.run({{"date", "2026-11-24"}});
  ASSERT_TRUE(a) << a.error();
  const std::string page = read(r.mounts() / "queravel/index.html");
  EXPECT_EQ(count(page, "<tbody id=\"rows\">"), 1u);
  EXPECT_EQ(count(page, "var DATA = {"), 1u);
  EXPECT_NE(page.find(R"("repo":"orvanel/__ROWS__")"), std::string::npos);
  EXPECT_NE(page.find(R"("t":"__DATA__ and __CHIPS__")"), std::string::npos);
  EXPECT_NE(page.find("data-repo=\"orvanel/__ROWS__\""), std::string::npos);
}

TEST(Tile, EdgeRows) {
  Root r;
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "activity-2026-11-25.json",
                                   R"({"activity":null,"referenced_ours":[{"repo":"ORVANEL/Nomirror","mentions":"x"},{"repo":"orvanel/fork-a","mentions":-3},{"repo":5}]})"));
  ASSERT_TRUE(r.run({{"date", "2026-11-24"}}));
  auto data = qy::json::parse(read(r.mounts() / "queravel/queue.json"));
  ASSERT_TRUE(data);
  // A listed repo gets 0 even when its mentions value is text or negative, and names match
  // whatever their case. repos[1] is not listed, so its refs stay null; the entry whose repo is a
  // number is skipped.
  EXPECT_EQ((*data)["repos"][0]["refs"], 0);
  EXPECT_EQ((*data)["repos"][1]["refs"], nullptr);
  EXPECT_EQ((*data)["repos"][2]["refs"], 0);
  // No row has a count above zero, and the key is then expected to be absent, not written as 0.
  EXPECT_FALSE((*data)["counts"].contains("referenced"));
  EXPECT_EQ((*data)["activity"], nullptr);
  const std::string page = read(r.mounts() / "queravel/index.html");
  EXPECT_NE(page.find("<div class=\"chip ok\"><b>0</b><span>org pushed 7d</span></div>"), std::string::npos);
  EXPECT_EQ(page.find("named in pastes</span>"), std::string::npos);
}

// A snapshot without repos is valid input: the page, the data and the mount record are all still
// written.
TEST(Tile, NoRows) {
  Root r;
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "2026-11-26.json",
      R"({"date":"2026-11-26","org":"orvanel","selection":"s","fetched":false,"counts":{"selected":0,"local_mirror":0,"no_mirror":0,"forks":0,"open_prs":0,"repos_with_prs":0,"behind_upstream":0,"head_moved":0,"fetch_failed":0,"recent_forks":0},"repos":[]})"));
  auto a = r.run(Json::object());  // the newest snapshot: 2026-11-26
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["rows"], 0);
  EXPECT_NE(read(r.mounts() / "queravel/index.html").find("<tbody id=\"rows\"></tbody>"), std::string::npos);
  EXPECT_TRUE(fs::exists(r.mounts() / "queravel/queue.json"));
  EXPECT_NE(read(r.mounts() / "queravel.json").find("measured 2026-11-26: 0 repos"), std::string::npos);
}

TEST(Tile, ChoosingTheSnapshot) {
  Root r;
  EXPECT_EQ(newest_snapshot(r.watch()), "2026-11-24");  // never notes.json or activity-*
  // The suffix is stripped repeatedly, so the doubled one still yields the bare date, which is
  // later than the fixture's.
  ASSERT_TRUE(qy::fs::write_atomic(r.watch() / "2026-11-25.json.json", "{}"));
  EXPECT_EQ(newest_snapshot(r.watch()), "2026-11-25");
  fs::remove(r.watch() / "2026-11-25.json.json");

  // A requested date without a file is an error; build does not fall back to the newest snapshot.
  auto missing = r.run({{"date", "2026-11-25"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read " + (r.watch() / "2026-11-25.json").string() + ": "))
      << missing.error();

  fs::remove(r.watch() / "2026-11-24.json");
  auto none = r.run(Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no dated snapshot in " + r.watch().string() + " \u2014 run the queue verb first");
  // Both failed runs stopped before the first directory was made.
  EXPECT_FALSE(fs::exists(r.mounts()));
}

TEST(Tile, NamesAndDatesAreRefusedBeforeAnyWrite) {
  Root r;
  // The name becomes a directory and a file name under the mount root, so separators, leading
  // punctuation, capitals and an empty name are refused.
  for (const char* bad : {"../x", "Queravel", "", "a/b", ".x", "-x"}) {
    auto a = r.run({{"date", "2026-11-24"}, {"name", bad}});
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error(), std::string("bad tile name ") + bad +
                             ": expected a-z or 0-9, then a-z, 0-9, '.', '_' or '-' (at most 64)");
  }
  // One character over the limit of 64.
  EXPECT_FALSE(r.run({{"name", std::string(65, 'a')}}));
  // The date also becomes part of a path, so anything behind a valid-looking start must be
  // refused.
  auto d = r.run({{"date", "2026-11-24/../x"}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "bad date 2026-11-24/../x: expected YYYY-MM-DD");
  EXPECT_FALSE(fs::exists(r.mounts()));
  auto ok = r.run({{"date", "2026-11-24"}, {"name", "q.1_x-"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(fs::exists(r.mounts() / "q.1_x-.json"));
}

TEST(Tile, WriteFailures) {
  Root r;
  fs::create_directories(r.mounts());
  // A regular file where the tile directory belongs makes the directory step fail.
  ASSERT_TRUE(qy::fs::write_atomic(r.mounts() / "queravel", "a file"));
  auto a = r.run({{"date", "2026-11-24"}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("create " + (r.mounts() / "queravel").string() + ": ")) << a.error();
  fs::remove(r.mounts() / "queravel");
  // A directory in the place of the mount record lets the first two files through and makes only
  // the last write fail. They stay on disk, since nothing is rolled back.
  fs::create_directories(r.mounts() / "queravel.json");
  auto b = r.run({{"date", "2026-11-24"}});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("write " + (r.mounts() / "queravel.json").string() + ": ")) << b.error();
  EXPECT_TRUE(fs::exists(r.mounts() / "queravel/index.html"));
  EXPECT_TRUE(fs::exists(r.mounts() / "queravel/queue.json"));
}

TEST(Tile, LoopbackBases) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8090", true},      {"http://127.1.2.3", true},
      {"http://localhost:1/x", true},       {"http://LOCALHOST", true},
      {"http://[::1]:8090/", true},         {"http://u:p@127.0.0.1:1", true},
      {"http://example.com", false},        {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.1:8090", false},      {"http://[::ffff:127.0.0.1]:1", false},
      {"http://127.0.0.1@example.com", false}, {"127.0.0.1:8090", false},
      {"http://128.0.0.1", false},          {"http://127.0.0.256", false},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(loopback_base(base), want) << base;
}

TEST(Tile, Reload) {
  using qy::testing::http_answer;
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {200, R"({"mounts":1})", ""},
      {201, "made", "reload answered HTTP 201"},
      {401, "tile execution needs an identity", "reload answered HTTP 401"},
  };
  for (const auto& c : cases) {
    Root r;
    r.vars.set("JOLV_TILE_PUBLISH_TOKEN", "s3cret");
    qy::testing::ScriptPeer peer(qy::testing::PeerScript{{{http_answer(c.status, c.body)}}});
    auto a = r.run({{"date", "2026-11-24"}, {"reload", true}, {"base", peer.base()}});
    // The files are written before the request goes out, so they exist even when the reload is
    // answered with an error.
    EXPECT_TRUE(fs::exists(r.mounts() / "queravel.json")) << c.status;
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error();
      // The answer is kept as text, not parsed into the result.
      EXPECT_EQ((*a)["reload"], Json::parse(R"({"body":"{\"mounts\":1}","status":200})"));
      EXPECT_EQ((*a)["tile"], peer.base() + "/tile/queravel/");
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(a.error().find("s3cret"), std::string::npos);
    }
    const std::string req = peer.last_request();
    EXPECT_TRUE(req.starts_with("POST /api/tiles/reload HTTP/1.1\r\n")) << req;
    // The line breaks on both sides make this match a whole header line, not part of one.
    EXPECT_NE(req.find("\r\nx-tile-token: s3cret\r\n"), std::string::npos) << req;
  }
}

TEST(Tile, ReloadEdges) {
  using qy::testing::http_answer;
  {
    Root r;  // silence until the injected limit
    r.env.reload_timeout = std::chrono::milliseconds(300);
    qy::testing::ScriptPeer peer(qy::testing::PeerScript{{}, true});
    auto a = r.run({{"date", "2026-11-24"}, {"reload", true}, {"base", peer.base()}});
    ASSERT_FALSE(a);
    // The prefix "reload: " marks a request that got no usable answer; a status other than 200
    // reads "reload answered HTTP" instead.
    EXPECT_TRUE(a.error().starts_with("reload: ")) << a.error();
  }
  {
    Root r;  // no flag: no request
    qy::testing::ScriptPeer peer(qy::testing::PeerScript{{{http_answer(200, "{}")}}});
    auto a = r.run({{"date", "2026-11-24"}, {"base", peer.base()}});
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["reload"], nullptr);
    // The peer had an answer ready, so an empty list means that no request was sent.
    EXPECT_TRUE(peer.requests().empty());
  }
  {
    Root r;  // no token set: no header
    qy::testing::ScriptPeer peer(qy::testing::PeerScript{{{http_answer(200, std::string(300, 'b'))}}});
    auto a = r.run({{"date", "2026-11-24"}, {"reload", true}, {"base", peer.base()}});
    ASSERT_TRUE(a) << a.error();
    // The 300-character body is cut to its first 200.
    EXPECT_EQ((*a)["reload"]["body"], std::string(200, 'b'));
    EXPECT_EQ(peer.last_request().find("x-tile-token"), std::string::npos);
  }
  {
    Root r;  // a body over 1 MiB
    // One byte over the cap of 1,048,576 fails the request; the body is not shortened to fit.
    qy::testing::ScriptPeer peer(qy::testing::PeerScript{{{http_answer(200, std::string((1u << 20) + 1, 'b'))}}});
    auto a = r.run({{"date", "2026-11-24"}, {"reload", true}, {"base", peer.base()}});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with("reload: ")) << a.error();
  }
  {
    // A base that is not loopback by name never gets the token (this one
    // still reaches the stand-in through the IPv4-mapped address).
    Root r;
    r.vars.set("JOLV_TILE_PUBLISH_TOKEN", "s3cret");
    qy::testing::ScriptPeer peer(qy::testing::PeerScript{{{http_answer(200, "{}")}}});
    auto a = r.run({{"date", "2026-11-24"}, {"reload", true},
                    {"base", "http://[::ffff:127.0.0.1]:" + std::to_string(peer.port())}});
    // GTEST_SKIP returns from the whole test, so a block placed after this one would not run on a
    // machine without IPv6.
    if (!a && a.error().starts_with("reload: ")) GTEST_SKIP() << "no IPv6 here: " << a.error();
    ASSERT_TRUE(a) << a.error();
    // Without a received request, the missing header would prove nothing.
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.last_request().find("x-tile-token"), std::string::npos) << peer.last_request();
  }
}

}  // namespace
}  // namespace queravel::tile
