// The repository cache card: the two list readers, statistics, search,
// the request queue (with a foreign directory and a planted link refused)
// and the card, all on files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "server/cards_forge/repocache.hpp"
#include "tests/support/support.hpp"

namespace {

namespace rc = quillory::plugins::repocache;
using quillory::plugin::PluginInput;
using quillory::plugin::PluginOutput;

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing file shows up as a failed comparison with the expected text.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own directory and paths. The paths are built from tmp, so tmp must stay
// declared first. Nothing exists at the start: the lists appear with lists(), and the queue
// directory and its parent only when a request or the test makes them.
struct Cache {
  qy::testing::TempDir tmp;
  rc::Paths paths{(tmp.path() / "master-list.tsv").string(), (tmp.path() / "starred.jsonl").string(),
                  (tmp.path() / "shm" / "repocache-requests").string()};
  // Each call replaces both files. The streams are temporaries that close at the end of their
  // statement, so the text is on disk before the next run reads it.
  void lists(const std::string& tsv, const std::string& jsonl) {
    std::ofstream(paths.master_list, std::ios::binary) << tsv;
    std::ofstream(paths.starred, std::ios::binary) << jsonl;
  }
  // Leaves the content unset, so the parameters alone decide what runs; without an action the call
  // falls through to detection.
  PluginOutput run(std::map<std::string, std::string> params, std::string id = "p1") {
    PluginInput in;
    in.id = std::move(id);
    in.params = std::move(params);
    return rc::run(in, paths);
  }
};

// Each line is a case: a comment, five fields, a blank line, four fields, six fields with a CRLF
// ending, three fields, and a hash after a space. The comment, the blank line and the three-field
// line are dropped, which leaves four entries; the last line counts as data because its hash is
// not the first character.
const std::string kList =
    "# kind\towner\tname\tpath\n"
    "mirror\tAlice\tTools\t/srv/alice/tools\tmain\n"
    "\n"
    "clone\talice\ttools\t/srv/Alice-Tools\n"
    "mirror\tBob\tweb\t/srv/bob/web\tdev\textra\r\n"
    "short\tline\tonly\n"
    " #data\tcarol\tx\t/srv/carol\n";
// Three of these lines are kept: the two with a name and the one whose full_name is a number. Text
// that is not JSON, a blank line, an array and an object without full_name are passed over without
// failing the whole list.
const std::string kStarred =
    "{\"full_name\":\"ALICE/tools\",\"pushed_at\":\"2026-01-01\",\"html_url\":\"https://h/alice/tools\"}\n"
    "not json\n"
    "\n"
    "[1]\n"
    "{\"name\":\"no full_name\"}\n"
    "{\"full_name\":\"Dave/Missing\",\"pushed_at\":\"2026-02-02\",\"html_url\":\"https://h/dave\"}\n"
    "{\"full_name\":42}\r\n";

TEST(Repocache, ListReaders) {
  auto entries = rc::entries_from(kList);
  ASSERT_EQ(entries.size(), 4u);
  // The id is the owner and name in lower case, so the first two entries share one id although
  // their spelling and paths differ.
  EXPECT_EQ(entries[0].id(), "alice/tools");
  EXPECT_EQ(entries[0].extra, "main");
  EXPECT_EQ(entries[1].extra, "");
  EXPECT_EQ(entries[2].extra, "dev");  // the sixth field is dropped
  EXPECT_EQ(entries[3].kind, " #data");
  // Lower-casing reaches beyond ASCII: the umlauts in owner and name are folded as well.
  EXPECT_EQ((rc::Entry{"k", "ÄBC", "Ünï", "p", ""}.id()), "äbc/ünï");
  auto starred = rc::starred_from(kStarred);
  ASSERT_EQ(starred.size(), 3u);
  EXPECT_EQ(starred[2].full_name, "");  // a number is kept, read as ""
  // The ids are alice/tools twice, bob/web and carol/x, hence 3 distinct. Of the starred names
  // only alice/tools is among them; dave/missing and the empty name make the 2 missing.
  auto s = rc::stats(entries, starred);
  EXPECT_EQ(s.kinds, (std::map<std::string, std::uint64_t>{{" #data", 1}, {"clone", 1}, {"mirror", 2}}));
  EXPECT_EQ(s.distinct, 3u);
  EXPECT_EQ(s.cached, 1u);
  EXPECT_EQ(s.missing, 2u);
}

TEST(Repocache, StatsAndReadErrors) {
  Cache c;
  // Neither list exists yet, and the error names the master list.
  auto missing = c.run({{"action", "stats"}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["output"], "read " + c.paths.master_list + ": No such file or directory (os error 2) (run ingest)");
  // The byte 0xff never occurs in valid UTF-8. One such byte refuses the whole list instead of
  // skipping its line.
  std::ofstream(c.paths.master_list, std::ios::binary) << "a\tb\tc\t\xff\n";
  EXPECT_EQ(c.run({{"action", "search"}})["output"],
            "read " + c.paths.master_list + ": stream did not contain valid UTF-8 (run ingest)");
  c.lists(kList, kStarred);
  // The whole map is compared, so an extra key would fail too. Kinds come in byte order, and the
  // first one starts with a space, which is why two spaces follow the colon.
  EXPECT_EQ(c.run({{"action", "stats"}}),
            (PluginOutput{{"status", "ok"},
                          {"output", "4 entries, 3 distinct, starred 3 (1 cached, 2 missing); kinds:  #data=1, clone=1, mirror=2"}}));
  // Empty files are valid lists and give zeros, unlike the missing files above.
  c.lists("", "");
  EXPECT_EQ(c.run({{"action", "stats"}})["output"], "0 entries, 0 distinct, starred 0 (0 cached, 0 missing); kinds: ");
}

TEST(Repocache, Search) {
  Cache c;
  c.lists(kList, kStarred);
  // A row holds kind, id, path and extra joined by tabs, so an empty extra leaves a trailing tab;
  // rows are joined by newlines with none at the end. The query ignores case, but kind must match
  // exactly, so "Mirror" finds nothing. Under starred-missing the kind has no effect: asking for
  // clone still lists both missing repositories, the nameless one with three empty columns.
  struct Case {
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {{}, "mirror\talice/tools\t/srv/alice/tools\tmain\nclone\talice/tools\t/srv/Alice-Tools\t\n"
           "mirror\tbob/web\t/srv/bob/web\tdev\n #data\tcarol/x\t/srv/carol\t"},
      {{{"filter", "local"}, {"q", "WEB"}}, "mirror\tbob/web\t/srv/bob/web\tdev"},
      {{{"q", "alice-t"}}, "clone\talice/tools\t/srv/Alice-Tools\t"},  // the path, lower-cased
      {{{"kind", "mirror"}, {"limit", "0"}}, "mirror\talice/tools\t/srv/alice/tools\tmain"},
      {{{"kind", "Mirror"}}, ""},
      {{{"filter", "starred"}}, "mirror\talice/tools\t/srv/alice/tools\tmain\nclone\talice/tools\t/srv/Alice-Tools\t"},
      {{{"filter", "starred-missing"}, {"kind", "clone"}},
       "starred-missing\tdave/missing\t2026-02-02\thttps://h/dave\nstarred-missing\t\t\t"},
      {{{"filter", "starred-missing"}, {"q", "dave"}}, "starred-missing\tdave/missing\t2026-02-02\thttps://h/dave"},
      {{{"limit", "+2"}}, "mirror\talice/tools\t/srv/alice/tools\tmain\nclone\talice/tools\t/srv/Alice-Tools\t"},
  };
  for (auto& k : cases) {
    k.params["action"] = "search";
    auto a = c.run(k.params);
    EXPECT_EQ(a["status"], "ok");
    // The filter and query label a failing case; count is asked first so that reading them does
    // not add empty keys to the map.
    EXPECT_EQ(a["output"], k.want) << (k.params.count("filter") ? k.params["filter"] : "") << "|"
                                   << (k.params.count("q") ? k.params["q"] : "");
  }
}

TEST(Repocache, SearchLimitBounds) {
  Cache c;
  std::string big;
  // 6000 entries lie above the upper bound of 5000, so the cut is visible.
  for (int i = 0; i < 6000; ++i) big += "k\to\tr" + std::to_string(i) + "\t/p\n";
  c.lists(big, "");
  // Rows are counted as newlines plus one, because the last row has no newline, and empty output
  // counts as none. A null limit leaves the parameter out, which is a different case from passing
  // an empty one.
  auto lines = [&](const char* limit) {
    std::map<std::string, std::string> p{{"action", "search"}};
    if (limit) p["limit"] = limit;
    std::string out = c.run(p)["output"];
    return out.empty() ? 0 : 1 + std::count(out.begin(), out.end(), '\n');
  };
  EXPECT_EQ(lines(nullptr), 50);
  // Zero is raised to one row rather than meaning none or unlimited, and 9999 is cut to 5000.
  EXPECT_EQ(lines("0"), 1);
  EXPECT_EQ(lines("9999"), 5000);
  // Text that is not a plain number gives the default of 50, not the nearest bound: "-3" does not
  // become 1, and the twenty nines, too large for 64 bits, do not become 5000.
  for (const char* bad : {"", "-3", " 5", "abc", "+", "99999999999999999999"}) EXPECT_EQ(lines(bad), 50) << bad;
}

TEST(Repocache, QueueWritesOneWholeRequest) {
  Cache c;
  // The id holds a dot, a slash and a non-ASCII letter. In the file name each becomes one
  // underscore, the two-byte letter included, giving a_b__, while the JSON keeps the id unchanged.
  auto a = c.run({{"action", "ingest"}}, "a.b/ä");
  ASSERT_EQ(a["status"], "ok") << a["output"];
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(c.paths.queue_dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);  // no temporary left behind
  std::string name = files[0].filename().string();
  auto dash = name.find('-');
  // The seconds are taken from the file name and expected again in requested_at, so the test needs
  // no clock of its own and proves that both come from one reading.
  std::string secs = name.substr(0, dash);
  EXPECT_EQ(name.substr(dash), "-a_b__-ingest.json");
  EXPECT_EQ(slurp(files[0]), "{\"action\":\"ingest\",\"paste_id\":\"a.b/ä\",\"requested_at\":" + secs + "}");
  EXPECT_EQ(a["output"], "queued ingest (" + files[0].string() + ") — dazu-repocache-worker runs pipelight repocache-ingest");
  struct stat st {};
  // The directory must be open to its owner alone; the mask drops the file type bits from the
  // mode.
  ASSERT_EQ(::stat(c.paths.queue_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same request again replaces the file.
  auto again = rc::queue_request(c.paths, "check", "x", 5);
  ASSERT_TRUE(again);
  // The fixed time of 5 gives both calls the same file name, so the second one meets an existing
  // file and must still succeed.
  ASSERT_TRUE(rc::queue_request(c.paths, "check", "x", 5));
  EXPECT_EQ(slurp(*again), "{\"action\":\"check\",\"paste_id\":\"x\",\"requested_at\":5}");
}

TEST(Repocache, QueueRefusesUnsafeDirectoriesAndLinks) {
  Cache c;
  std::filesystem::create_directories(std::filesystem::path(c.paths.queue_dir).parent_path());
  // A directory others may write to (as one pre-created by another user).
  ASSERT_EQ(::mkdir(c.paths.queue_dir.c_str(), 0777), 0);
  // The umask takes bits away from the mode given to mkdir: with 022 the directory would end up
  // 0755 and not be writable by others. The chmod sets the full mode whatever the umask.
  ASSERT_EQ(::chmod(c.paths.queue_dir.c_str(), 0777), 0);
  auto open = rc::queue_request(c.paths, "ingest", "p", 1);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "queue directory " + c.paths.queue_dir + " is writable by other users");
  EXPECT_EQ(c.run({{"action", "starred"}})["status"], "error");
  // The refusal must come before anything is written, temporary files included.
  EXPECT_TRUE(std::filesystem::is_empty(c.paths.queue_dir));
  std::filesystem::remove(c.paths.queue_dir);

  // The directory itself a link to somewhere else.
  std::filesystem::create_directory(c.tmp.path() / "elsewhere");
  std::filesystem::create_directory_symlink(c.tmp.path() / "elsewhere", c.paths.queue_dir);
  auto linked = rc::queue_request(c.paths, "ingest", "p", 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "queue directory " + c.paths.queue_dir + " is not a real directory");
  // The link's target must stay empty, which shows that the path was refused before being
  // followed.
  EXPECT_TRUE(std::filesystem::is_empty(c.tmp.path() / "elsewhere"));
  // Removing a symlink takes away the link itself, not the directory behind it, so the next
  // request can create a real one.
  std::filesystem::remove(c.paths.queue_dir);

  // A link planted under the request's own name is replaced, not followed.
  ASSERT_TRUE(rc::queue_request(c.paths, "check", "warm", 1));
  // The request just above recreated the queue directory, so a link can now be placed inside it.
  std::filesystem::path victim = c.tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  // The name is built from time, id and action, so time 7, id p and ingest give exactly the name
  // the next request will use.
  std::filesystem::create_symlink(victim, std::filesystem::path(c.paths.queue_dir) / "7-p-ingest.json");
  ASSERT_TRUE(rc::queue_request(c.paths, "ingest", "p", 7));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::path(c.paths.queue_dir) / "7-p-ingest.json"));
}

TEST(Repocache, QueueRefusesAForeignDirectory) {
  // Only root may give a directory to another user, so the test is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another owner";
  Cache c;
  std::filesystem::create_directories(c.paths.queue_dir);
  ::chmod(c.paths.queue_dir.c_str(), 0700);
  // The mode is already 0700, so the owner is the only thing left that can cause the refusal.
  ASSERT_EQ(::chown(c.paths.queue_dir.c_str(), 65534, 65534), 0);
  auto r = rc::queue_request(c.paths, "ingest", "p", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "queue directory " + c.paths.queue_dir + " belongs to another user");
}

TEST(Repocache, DetectAndCard) {
  Cache c;
  // The bracketed marker is case-sensitive, and the tile form counts only with the name in quotes.
  struct Case {
    const char* text;
    bool hit;
  } cases[] = {{"[[repocache]]", true}, {"jolv-tile/1 \"repocache\"", true}, {"jolv-tile/1 repocache", false},
               {"[[Repocache]]", false}};
  for (const auto& k : cases) EXPECT_EQ(rc::is_repocache(k.text), k.hit) << k.text;

  // Without lists the card still renders: the read error takes the place of the statistics, and
  // the form and iframe stay usable.
  std::string no_index = rc::render_repocache_tile_html("<id>", "/b//", c.paths);
  EXPECT_NE(no_index.find("<div style=\"color:#aaa;font-size:12px\">no index yet: read " + c.paths.master_list),
            std::string::npos);
  EXPECT_NE(no_index.find("<form method=\"post\" action=\"/b/tile/repocache/\" target=\"repocache-out-&lt;id&gt;\""),
            std::string::npos);
  EXPECT_NE(no_index.find("<iframe name=\"repocache-out-&lt;id&gt;\""), std::string::npos);

  // The two k entries and one z give the counts by kind, o/r and o/q the 2 distinct repositories.
  // The starred O/R matches o/r once lower-cased, so it is cached and none is missing.
  c.lists("k<b>\to\tr\t/p\nk<b>\to\tq\t/p\nz\to\tr\t/p\n", "{\"full_name\":\"O/R\"}\n");
  std::string card = rc::render_repocache_tile_html("p'1", "\"x", c.paths);
  // The form's target and the iframe's name must be the same string, or the results would open
  // outside the card; both carry the escaped id.
  EXPECT_EQ(card,
            R"(<div style="background:#0b0f14;border:1px solid #164e63;border-radius:8px;padding:12px;font-family:monospace;color:#ddd"><h3 style="color:#22d3ee;margin:0 0 4px 0">🗄 Repocache</h3>)"
            R"(<div style="color:#aaa;font-size:12px">3 entries · 2 distinct repos · starred 1 (1 cached · 0 missing)<br>k&lt;b&gt; 2 · z 1</div>)"
            R"(<form method="post" action="&quot;x/tile/repocache/" target="repocache-out-p&#39;1" style="margin:8px 0;display:flex;gap:6px;flex-wrap:wrap">)"
            R"(<textarea name="body" hidden>[[repocache]]</textarea><input type="hidden" name="paste_id" value="p&#39;1">)"
            R"(<input name="q" placeholder="search owner/repo/path…" style="background:#111827;color:#e5e7eb;border:1px solid #374151;border-radius:3px;padding:3px 8px;min-width:220px">)"
            R"(<select name="filter" style="background:#111827;color:#e5e7eb;border:1px solid #374151;border-radius:3px"><option value="all">all</option><option value="local">local</option><option value="starred">starred</option><option value="starred-missing">starred-missing</option></select>)"
            R"(<button style="background:#134e4a;color:#5eead4;border:1px solid #2dd4bf;border-radius:3px;padding:2px 12px;cursor:pointer;font:inherit">🔍 search</button></form>)"
            R"(<iframe name="repocache-out-p&#39;1" title="repocache results" style="width:100%;min-height:260px;border:0;background:#0b0f14;display:block"></iframe></div>)");

  auto none = c.run({});
  // A miss returns the flag alone, with no tile_html key.
  EXPECT_EQ(none, (PluginOutput{{"is_repocache", "false"}}));
  PluginInput in;
  in.id = "p1";
  in.content = "[[repocache]]";
  auto hit = rc::run(in, c.paths);
  EXPECT_EQ(hit["is_repocache"], "true");
  EXPECT_NE(hit["tile_html"].find("target=\"repocache-out-p1\""), std::string::npos);
  EXPECT_EQ(c.run({{"action", "nope"}}), (PluginOutput{{"status", "error"}, {"output", "unknown action: nope"}}));
}

}  // namespace
