/*
 * Checks how aggregate pastes are renamed after the archive they came from, and that a spool
 * survives interrupted and concurrent runs. A spool holds text files and index.jsonl with one JSON
 * object a line; a rename has to change both, so the tests compare files and index afterwards.
 * Some tests go through the command line, others call the rename or its recovery directly, two of
 * them with forked processes. Recovery reads a plan of old and new names, and the index decides
 * which of the two files stays.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "server/cli/run.hpp"
#include "server/model/index.hpp"
#include "server/model/rename.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

using qy::testing::put;
using qy::testing::slurp;

// The blank piece between the commas is not a file, so the count is 3. The text is 132 bytes long
// while its index line says 120, so the 120 printed later comes from the index.
const std::string kAllmText =
    "--- 20240501_101010_allm ---\nTitle: allm.txt\nCID: old\n\nSource archive: /up/proj-1.2.tar.gz\n"
    "Selected files: a.md, b.md, ,c.lean\nbody\n";

struct RenameSpool : ::testing::Test {
  qy::testing::TestHome home;
  std::string spool;
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    put(home.spool() / "20240501_101010_allm.txt", kAllmText);
    put(home.spool() / "other.txt", "--- other ---\nTitle: Other\n\nx\n");
    // The name makes this paste a candidate, but without a Source archive line there is nothing to
    // name it after.
    put(home.spool() / "20240502_000000_allm_txt.txt", "no source here\n");
    // Four readable lines and a broken one. The path in the last row climbs out of the spool with
    // "..", which has to end in an error.
    put(home.spool() / "index.jsonl",
        "{\"id\":\"20240501_101010_allm\",\"title\":\" ALLM.txt \",\"filename\":\"20240501_101010_allm.txt\","
        "\"size\":120,\"cid\":\"old\",\"uucp_path\":\"" + spool + "/20240501_101010_allm.txt\"}\n"
        "not json\n"
        "{\"id\":\"other\",\"title\":\"Other\",\"filename\":\"other.txt\"}\n"
        "{\"id\":\"20240502_000000_allm_txt\",\"title\":\"t\",\"filename\":\"20240502_000000_allm_txt.txt\"}\n"
        "{\"id\":\"escape\",\"title\":\"allm.txt\",\"filename\":\"e.txt\",\"uucp_path\":\"" + spool + "/../secret\"}\n");
  }
  quillory::RunOutcome run(std::vector<std::string> args, quillory::Output& out) {
    auto parsed = quillory::Cli::command_line(args);
    return quillory::run_cli(std::get<quillory::Cli>(parsed), out);
  }
};

}  // namespace

// The title "allm.txt" counts after trimming and in any case, and so does "_allm_" in the file
// name; a bare "allm" title does not. A file name with "_all_" needs the keyword "allm" as well:
// the last two cases each have just one of the two.
TEST(RenameRules, CandidatesAndStems) {
  quillory::model::PasteIndex r;
  struct Case {
    std::string title, filename;
    bool candidate;
    std::vector<std::string> keywords = {};
  } cases[] = {{" My ALLM.TXT ", "x.txt", true}, {"t", "20240101_000000_Allm_x.txt", true},
               {"t", "a_allm_txt.txt", true},    {"allm", "allm.txt", false},
               // What the archive generator writes, and ordinary pastes that look alike.
               {"proj", "20240501_101010_all_proj_abcdefghijkl.txt", true, {"allm", "archive"}},
               {"All hands", "20240501_101010_all_hands_abcdefghijkl.txt", false, {"meeting"}},
               {"notes", "20240501_101010_notes_abcdefghijkl.txt", false, {"allm"}}};
  for (const auto& c : cases) {
    r.title = c.title;
    r.filename = c.filename;
    r.keywords = c.keywords;
    EXPECT_EQ(quillory::rename::is_allm_candidate(r), c.candidate) << c.title << " " << c.filename;
  }
  // The directory and the archive ending go, a repeated ending too. Other dots stay, as in
  // site.v2, and a path that ends in a slash comes back whole.
  EXPECT_EQ(quillory::rename::archive_stem("/a/b/proj.tar.gz"), "proj");
  EXPECT_EQ(quillory::rename::archive_stem("x.zip.zip"), "x");
  // One pass in order: ".tgz" comes before the trailing dots go.
  EXPECT_EQ(quillory::rename::archive_stem("y.tgz.."), "y.tgz");
  EXPECT_EQ(quillory::rename::archive_stem("site.v2.tar.xz"), "site.v2");
  EXPECT_EQ(quillory::rename::archive_stem("dir/"), "dir/");
}

TEST_F(RenameSpool, PlanChangesNothingThenApplyMovesAndRewrites) {
  const std::string before_index = slurp(home.spool() / "index.jsonl");
  quillory::Output plan;
  ASSERT_TRUE(run({"rename-allm-pastes"}, plan));
  // Three of the four rows are candidates; "other" is not. One is renamed and two are skipped: the
  // one without a source and "escape", which counts as an error as well.
  EXPECT_EQ(plan.out(),
            "allm rename: total=3 renamed=1 skipped=2 errors=1\n"
            "planned:  ALLM.txt  -> proj-1.2 | 20240501_101010_allm.txt | 3 files | 3 selected files from proj-1.2 (120 bytes)\n");
  EXPECT_EQ(plan.err(), "error escape e.txt: paste path " + spool + "/../secret is outside the spool\n");
  EXPECT_EQ(slurp(home.spool() / "index.jsonl"), before_index);

  quillory::Output out;
  ASSERT_TRUE(run({"rename-allm-pastes", "--uucp-dir", spool, "--apply", "--rename-files", "--json"}, out));
  auto report = nlohmann::json::parse(out.out());
  ASSERT_EQ(report["items"].size(), 1u);
  const auto& item = report["items"][0];
  const std::string id = item["id"];
  // The id keeps the old time stamp, turns the '-' and '.' of proj-1.2 into '_' and adds the file
  // count. What follows is not fixed here, so only the prefix is compared.
  EXPECT_TRUE(id.starts_with("20240501_101010_proj_1_2_3_files_")) << id;
  EXPECT_EQ(item["old_description"], nullptr);
  EXPECT_EQ(item["applied"], true);
  EXPECT_FALSE(fs::exists(home.spool() / "20240501_101010_allm.txt"));
  // The title is replaced and a description put in beneath it. The first line keeps the old id
  // although the index row gets the new one, and the final line feed is dropped.
  EXPECT_EQ(slurp(home.spool() / (id + ".txt")),
            "--- 20240501_101010_allm ---\nTitle: proj-1.2\nDescription: 3 selected files from proj-1.2 (120 bytes)\n"
            "CID: old\n\nSource archive: /up/proj-1.2.tar.gz\nSelected files: a.md, b.md, ,c.lean\nbody");
  EXPECT_EQ(out.err(), "warning: preserved 1 malformed index lines unchanged\n");
  auto rows = quillory::handlers::read_index_entries(spool);
  // The broken line does not count as a row but stays in the file, as the last check shows.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].title, "proj-1.2");
  EXPECT_EQ(rows[0].uucp_path, spool + "/" + id + ".txt");
  EXPECT_EQ(rows[0].cid, item["cid"]);
  EXPECT_EQ(rows[0].witness.size(), 64u);
  EXPECT_NE(slurp(home.spool() / "index.jsonl").find("\nnot json\n"), std::string::npos);
}

TEST_F(RenameSpool, BlankSettingIsRefused) {
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", " ");
  quillory::Output out;
  EXPECT_EQ(run({"rename-allm-pastes", "--apply"}, out).error(),
            "no spool: UUCP_SPOOL is blank; pass --uucp-dir or set UUCP_SPOOL");
  quillory::Output missing;
  // With an explicit directory the blank setting no longer matters, so the failure is now about
  // that directory's index.
  EXPECT_EQ(run({"rename-allm-pastes", "--uucp-dir", spool + "/none"}, missing).error(),
            "failed to read " + spool + "/none/index.jsonl: No such file or directory (os error 2)");
}

TEST_F(RenameSpool, AnotherProcessAppendingMeanwhileLosesNoLine) {
  constexpr int kLines = 120;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) {
      quillory::model::PasteIndex r;
      r.id = "appended" + std::to_string(i);
      r.title = "a";
      // The child leaves through _exit with a status the parent can check. Returning from the test
      // body instead would let it go on as a second copy of the test program.
      if (!quillory::handlers::append_index_record(spool, r)) ::_exit(3);
    }
    ::_exit(0);
  }
  bool first = true;
  for (int round = 0; round < 12; ++round) {
    auto r = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
    ASSERT_TRUE(r) << r.error();
    // Later rounds meet a paste that has already been renamed, so the count is pinned for the
    // first round alone.
    if (first) EXPECT_EQ(r->renamed, 1u);
    first = false;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // One more run after the child has ended works on the index with every appended line in it. The
  // fixture's 4 readable rows and the 120 appended ones must then give 124 different ids.
  auto r = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
  ASSERT_TRUE(r);
  std::set<std::string> ids;
  for (const auto& e : quillory::handlers::read_index_entries(spool)) ids.insert(e.id);
  for (int i = 0; i < kLines; ++i) EXPECT_TRUE(ids.contains("appended" + std::to_string(i))) << i;
  EXPECT_EQ(ids.size(), 4u + kLines);
}

namespace {

// A spool of n aggregate pastes, each indexed once.
void put_aggregates(const fs::path& spool, int n) {
  std::string index;
  for (int i = 0; i < n; ++i) {
    // The seconds run from 10 to 59 and repeat after 50 pastes. The number at the end keeps the
    // ids apart: i = 0 and i = 50 share the stamp 20240501_101010.
    const std::string id = "20240501_1010" + std::to_string(10 + i % 50) + "_allm_" + std::to_string(i);
    put(spool / (id + ".txt"), "--- " + id + " ---\nTitle: allm.txt\n\nSource archive: proj" + std::to_string(i) +
                                   ".zip\nSelected files: a.md\nbody " + std::to_string(i) + "\n");
    index += "{\"id\":\"" + id + "\",\"title\":\"allm.txt\",\"filename\":\"" + id + ".txt\",\"uucp_path\":\"" +
             spool.string() + "/" + id + ".txt\",\"size\":40}\n";
  }
  put(spool / "index.jsonl", index);
}

// Names in the spool beside the index and the rename's own files.
std::set<std::string> spool_files(const fs::path& spool) {
  std::set<std::string> out;
  // Hidden names are returned too, so left temporaries and plans show up. The index and lock files
  // are among them, and callers have to allow for those.
  for (const auto& e : fs::directory_iterator(spool)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(RenameApply, KilledRunsLeaveNoUnindexedCopies) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  constexpr int kPastes = 300;
  put_aggregates(dir.path(), kPastes);
  // Kills at growing moments: before, while and after the new files are
  // written, while the index is rewritten.
  for (int kill = 0; kill < 12; ++kill) {
    // Each child starts on whatever the killed one before it left, so a run has to cope with a
    // half-done rename before doing its own work.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The parent waits 2000 * kill * kill microseconds before it kills: 0, 2 ms, 8 ms and so on
      // up to 242 ms. SIGKILL cannot be caught, so the child gets no chance to tidy up.
      auto r = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
      ::_exit(r ? 0 : 1);
    }
    ::usleep(static_cast<useconds_t>(2000 * kill * kill));
    ::kill(child, SIGKILL);
    int status = 0;
    // Until this call a child that ended by itself still holds its process id, so the signal
    // cannot reach another process. The status is not checked because finishing and being killed
    // are both allowed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  auto r = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
  ASSERT_TRUE(r) << r.error();

  auto rows = quillory::handlers::read_index_entries(spool);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPastes));
  std::set<std::string> indexed;
  for (const auto& row : rows) indexed.insert(row.filename);
  EXPECT_EQ(indexed.size(), static_cast<std::size_t>(kPastes));
  // Files and index are compared both ways: here no file without a row, below no row without a
  // file.
  for (const auto& name : spool_files(dir.path())) {
    if (name == "index.jsonl" || name == ".index.lock" || name == ".rename.lock") continue;
    EXPECT_TRUE(indexed.contains(name)) << "unindexed: " << name;
  }
  for (const auto& name : indexed) EXPECT_TRUE(fs::exists(dir.path() / name)) << "indexed but gone: " << name;
}

TEST(RenameApply, ALeftPlanIsUndoneOrFinished) {
  qy::testing::TempDir dir;
  const fs::path spool = dir.path();
  const std::string old_name = "20240501_101010_allm.txt";
  put(spool / old_name, "--- 20240501_101010_allm ---\nTitle: allm.txt\n\nSource archive: logs.zip\n");
  const std::string line = "{\"id\":\"20240501_101010_allm\",\"title\":\"allm.txt\",\"filename\":\"" + old_name + "\"}\n";
  // The plan is a list of pairs, old name and new name. The second pair points out of the spool,
  // so it is passed over and the file a.txt has to survive.
  const std::string plan = "[[\"" + old_name + "\",\"20240501_101010_logs_0_files_x.txt\"],[\"../up.txt\",\"a.txt\"]]\n";

  // Killed after the new file was written: the index names the old one.
  put(spool / "index.jsonl", line);
  put(spool / ".rename-plan.json", plan);
  put(spool / "20240501_101010_logs_0_files_x.txt", "new text");
  // Temporaries go when they belong to a planned new name or to the index, which makes two. The
  // one for an unrelated name stays.
  put(spool / ".20240501_101010_logs_0_files_x.txt.tmp.1.2.3", "cut");
  put(spool / ".index.jsonl.tmp.1.2.3", "cut");
  put(spool / ".unrelated.tmp.1.2.3", "kept");
  put(spool / "a.txt", "not in any index, not named by a sound plan entry");
  // The index still names the old file, so the new one is deleted and the old one kept. The plan
  // goes as well, while the lock file remains.
  auto undone = quillory::rename::recover_interrupted_rename(spool.string());
  EXPECT_TRUE(undone.found);
  EXPECT_EQ(undone.undone, 1u);
  EXPECT_EQ(undone.finished, 0u);
  EXPECT_EQ(undone.temporaries_removed, 2u);
  EXPECT_EQ(spool_files(spool), (std::set<std::string>{old_name, ".rename.lock", ".unrelated.tmp.1.2.3", "a.txt",
                                                       "index.jsonl"}));

  // Killed after the index was rewritten: the old file goes.
  put(spool / "index.jsonl", "{\"id\":\"20240501_101010_logs_0_files_x\",\"filename\":\"20240501_101010_logs_0_files_x.txt\"}\n");
  // The old file is still there from the first half. With the index now naming the new one,
  // recovery finishes the move by deleting the old.
  put(spool / ".rename-plan.json", plan);
  put(spool / "20240501_101010_logs_0_files_x.txt", "new text");
  auto finished = quillory::rename::recover_interrupted_rename(spool.string());
  EXPECT_EQ(finished.finished, 1u);
  EXPECT_FALSE(fs::exists(spool / old_name));
  EXPECT_EQ(slurp(spool / "20240501_101010_logs_0_files_x.txt"), "new text");
  EXPECT_FALSE(fs::exists(spool / ".rename-plan.json"));
  EXPECT_FALSE(quillory::rename::recover_interrupted_rename(spool.string()).found);
}

TEST(RenameGenerated, TheArchiveGeneratorsPastesAreCandidates) {
  // Named and catalogued as the archive generator writes them.
  qy::testing::TestHome home;
  // The name has "_all_" and not "_allm_", and the title is not allm.txt, so this paste is a
  // candidate through the keyword "allm" in its index line.
  const std::string id = "20240601_120000_all_proj_abcdefghijkl";
  put(home.spool() / (id + ".txt"),
      "--- " + id + " ---\nTitle: proj\nDescription: proj: 2 entries, 30 bytes\nKeywords: allm, archive, proj.tar.gz\n"
      "CID: c\nWitness: w\nIPFS: \n\n=== PROJ.TXT ===\nSource archive: proj.tar.gz\n"
      "Generated: 2024-06-01 12:00:00 UTC\nSelected files: a.md, b.md\n\n\n───── a.md (10 B) ─────\nx\n");
  put(home.spool() / "index.jsonl", "{\"id\":\"" + id + "\",\"title\":\"proj\",\"keywords\":[\"allm\",\"archive\"],"
                                    "\"filename\":\"" + id + ".txt\",\"size\":90,\"cid\":\"c\"}\n");
  auto parsed = quillory::Cli::command_line(std::vector<std::string>{"rename-allm-pastes", "--uucp-dir",
                                                                     home.spool().string()});
  quillory::Output out;
  ASSERT_TRUE(quillory::run_cli(std::get<quillory::Cli>(parsed), out));
  EXPECT_EQ(out.out(), "allm rename: total=1 renamed=1 skipped=0 errors=0\n"
                       "planned: proj -> proj | " + id + ".txt | 2 files | 2 selected files from proj (90 bytes)\n");
}

TEST(RenameApply, AnIndexOfBlankLinesBecomesOneLineFeed) {
  for (std::string index : {std::string(""), std::string("\n   \n\n")}) {
    qy::testing::TempDir dir;
    put(dir.path() / "index.jsonl", index);
    auto r = quillory::rename::rename_allm_pastes({std::nullopt, dir.path().string(), true, false});
    ASSERT_TRUE(r) << r.error();
    // Blank lines are no rows and are not kept as broken lines either, so nothing of them is
    // written back.
    EXPECT_EQ(r->total, 0u);
    EXPECT_EQ(slurp(dir.path() / "index.jsonl"), "\n") << "from " << index.size() << " bytes";
  }
}

TEST(RenameApply, APasteListedTwiceMovesOnceAndBothLinesFollowTheLater) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  // Without a Selected files line the count is 0. The id then gets "_0_files_", and the
  // description reads "Archive aggregate from logs" with no number of files.
  put(dir.path() / "20240501_101010_allm.txt", "Title: allm.txt\n\nSource archive: logs.zip\n");
  const std::string line = "{\"id\":\"20240501_101010_allm\",\"title\":\"allm.txt\",\"filename\":"
                           "\"20240501_101010_allm.txt\",\"size\":";
  put(dir.path() / "index.jsonl", line + "9,\"cid\":\"first\"}\n" + line + "9,\"cid\":\"later\"}\n");
  auto r = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->items.size(), 2u);
  // Both rows must end on one id. The file can be moved only once, so a second new name would
  // leave a row that points at nothing.
  EXPECT_EQ(r->items[0].id, r->items[1].id);
  EXPECT_EQ(r->items[1].old_cid, "later");
  EXPECT_EQ(r->items[1].description, "Archive aggregate from logs (9 bytes)");
  const std::string id = r->items[1].id;
  EXPECT_TRUE(id.starts_with("20240501_101010_logs_0_files_")) << id;
  EXPECT_FALSE(fs::exists(dir.path() / "20240501_101010_allm.txt"));
  EXPECT_EQ(slurp(dir.path() / (id + ".txt")),
            "Title: logs\nDescription: Archive aggregate from logs (9 bytes)\n\nSource archive: logs.zip");
  auto rows = quillory::handlers::read_index_entries(spool);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.size, 9u);
    EXPECT_EQ(row.description, "Archive aggregate from logs (9 bytes)");
  }
}

TEST(RenameApply, ASecondRunOverAnAllmArchiveKeepsTextAndName) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  // The archive itself is called allm, so the new file name contains "_allm_" again and the paste
  // is still a candidate on the next run.
  put(dir.path() / "20240501_101010_x.txt", "Title: allm.txt\n\nSource archive: /in/allm.zip\nSelected files: a\n");
  put(dir.path() / "index.jsonl", "{\"id\":\"20240501_101010_x\",\"title\":\"allm.txt\",\"filename\":"
                                  "\"20240501_101010_x.txt\",\"size\":5}\n");
  auto first = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->items.size(), 1u);
  const std::string id = first->items[0].id;
  EXPECT_TRUE(id.starts_with("20240501_101010_allm_1_files_")) << id;
  const std::string text = slurp(dir.path() / (id + ".txt"));
  EXPECT_EQ(text, "Title: allm\nDescription: 1 selected files from allm (5 bytes)\n\nSource archive: /in/allm.zip\n"
                  "Selected files: a");
  const std::string index = slurp(dir.path() / "index.jsonl");

  auto second = quillory::rename::rename_allm_pastes({std::nullopt, spool, true, true});
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].id, id);
  EXPECT_EQ(second->items[0].old_id, id);
  // Old and new name are the same in the second run, so handling it as a move could delete the
  // paste. The description must not be added twice, and the index has to stay the same byte for
  // byte.
  EXPECT_EQ(slurp(dir.path() / (id + ".txt")), text);
  EXPECT_EQ(slurp(dir.path() / "index.jsonl"), index);
}
