/*
 * Drives the batch subcommands (cids index, scan, resolve and collect, import-refs, profiles)
 * through the real command line in this process and compares their exact output, error text and
 * spool files. The BatchSpool tests share one small spool whose pastes, index and stored block are
 * rebuilt for each test, so the expected counts follow from SetUp. Order matters inside a test: an
 * index run appends the rows that scan, resolve and collect then read. The IndexAppend tests turn
 * to the shared index file itself, under several processes, a cut last line and a held lock, and
 * the last test fixes how failure text is quoted.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "server/cids/index_rows.hpp"
#include "server/cids/scan.hpp"
#include "server/cli/run.hpp"
#include "server/cli/tests/run_words.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "server/model/index.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// The fixture stores a block for kB alone, so kA and kC stand for CIDs whose block is absent.
// Tests tell a local reference from a missing one by this difference.
const std::string kA = "bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54";
const std::string kB = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";  // "abc", local
const std::string kC = "bafkreihz3tz4xjsflrlpu2upwh24zq2sxvm3banrmfca7v3ifrrzucjh6u";

using qy::testing::put;
using qy::testing::slurp;

// Passes no leading words, so args must start with the subcommand itself.
quillory::RunOutcome run(const std::vector<std::string>& args, quillory::Output& out) {
  return quillory::testing::run_words({}, args, out);
}

struct BatchSpool : ::testing::Test {
  qy::testing::TestHome home;
  std::string spool;
  // Sets up four spool entries. The first paste names kC in its header and kA and kB in its body,
  // two.txt has no header but mentions kA, and known.txt already has its row in index.jsonl. The
  // index file counts as a scanned entry too, so changing the files here shifts the totals
  // expected below.
  void SetUp() override {
    home.apply_env();
    spool = home.spool().string();
    quillory::ipfs_test::put_raw(home.state() / "ipfs", "abc");
    put(home.spool() / "20240102_030405_one.txt",
        "--- 20240102_030405_one ---\nTitle: One\nKeywords: alpha, beta\nIPFS: " + kC + "\nReply-To: p0\n\n" + kA +
            " " + kB + "\n");
    put(home.spool() / "two.txt", "no header here, only " + kA + "\n");
    put(home.spool() / "known.txt", "--- known ---\nTitle: Known\n\n");
    put(home.spool() / "index.jsonl", "{\"id\":\"known\",\"title\":\"Known\"}\n");
  }
};

}  // namespace

TEST_F(BatchSpool, IndexThenScanWritesTheFilesThePageReads) {
  quillory::Output dry;
  ASSERT_TRUE(run({"cids", "index", "--spool", spool, "--dry-run"}, dry));
  // Four entries are scanned: three pastes and index.jsonl, which is counted but never indexed.
  // Two pastes are new, known is skipped, and two.txt is the one without an IPFS header. A dry run
  // reports these numbers and leaves the index as it was.
  EXPECT_EQ(dry.out(), spool + ": scanned 4 | indexed 2 | already indexed 1 | no IPFS CID 1 (dry run)\n");
  EXPECT_EQ(slurp(home.spool() / "index.jsonl"), "{\"id\":\"known\",\"title\":\"Known\"}\n");

  quillory::Output out;
  ASSERT_TRUE(run({"cids", "index", "--json"}, out));  // the spool from UUCP_SPOOL
  EXPECT_EQ(out.out(), "{\"added\":2,\"already_indexed\":1,\"dry_run\":false,\"scanned\":4,\"spool\":\"" + spool +
                           "\",\"without_ipfs\":1}\n");
  auto rows = quillory::handlers::read_index_entries(spool);
  // Row 0 is the known row from SetUp. New rows are appended behind it, so the two fresh pastes
  // are rows 1 and 2.
  ASSERT_EQ(rows.size(), 3u);
  const auto& one = rows[1];
  EXPECT_EQ(one.id, "20240102_030405_one");
  EXPECT_EQ(one.title, "One");
  EXPECT_EQ(one.keywords, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(one.timestamp, "20240102_030405");
  EXPECT_EQ(one.ipfs_cid, kC);
  EXPECT_EQ(one.reply_to, "p0");
  EXPECT_EQ(one.uucp_path, spool + "/20240102_030405_one.txt");
  EXPECT_EQ(one.filename, "20240102_030405_one.txt");
  // Without a header the title falls back to the id, the timestamp stays empty and there is no
  // IPFS CID. The kA in the body is a reference, not the paste's own CID.
  const auto& two = rows[2];
  EXPECT_EQ(two.id, "two");
  EXPECT_EQ(two.title, "two");
  EXPECT_EQ(two.timestamp, "");
  EXPECT_EQ(two.ipfs_cid, std::nullopt);
  // 21 bytes of text, 59 of CID and the line feed make 81.
  EXPECT_EQ(two.size, 81u);

  quillory::Output again;
  ASSERT_TRUE(run({"cids", "index"}, again));
  // The first append left the writers' lock file, which counts as an entry.
  EXPECT_TRUE(fs::exists(home.spool() / ".index.lock"));
  // The three pastes are now all in the index, so nothing is added, and the missing CID of two.txt
  // is no longer counted because that tally covers new pastes only.
  EXPECT_EQ(again.out(), spool + ": scanned 5 | indexed 0 | already indexed 3 | no IPFS CID 0\n");

  quillory::Output scan;
  ASSERT_TRUE(run({"cids", "scan"}, scan));
  // The first paste refers to kA and kB and the second to kA, giving three references but two
  // unique CIDs. Its header CID kC is not counted as a reference. No paste has kA or kB as its own
  // CID, so both are unlinked, though kB has a local block.
  EXPECT_EQ(scan.out(), spool + ": pastes 3 | with refs 2 | refs 3 | unique CIDs 2 | linked 0 | local 1 | unlinked 2\n"
                        "  ? " + kA + "\n  ? " + kB + "\nwrote 3 rows to " + spool +
                        "/cid-scan.jsonl (served at /cids by a server on " + spool + ")\n");
  auto saved = quillory::cid_collection::load_scan(spool);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rows.size(), 3u);
  EXPECT_EQ(saved->report.unlinked, (std::vector<std::string>{kA, kB}));

  quillory::Output newest;
  // Limit 0 scans no paste but still tries to save. A path that can't be written gives a warning
  // on the error output, and the run itself succeeds.
  ASSERT_TRUE(run({"cids", "scan", "--limit", "0", "--out", "/proc/no/such/file"}, newest));
  EXPECT_EQ(newest.out(), spool + ": pastes 0 | with refs 0 | refs 0 | unique CIDs 0 | linked 0 | local 0 | unlinked 0\n");
  EXPECT_TRUE(newest.err().starts_with("warning: scan not saved for /cids: write /proc/no/such/file")) << newest.err();
}

// Indexing comes first because resolve and collect --from find a paste by its id in the catalogue.
// The failing calls check the whole error text, since that is what the user sees.
TEST_F(BatchSpool, ResolveAndCollect) {
  quillory::Output r;
  ASSERT_TRUE(run({"cids", "index"}, r));
  quillory::Output res;
  ASSERT_TRUE(run({"cids", "resolve", "20240102_030405_one"}, res));
  EXPECT_EQ(res.out(), "paste: 20240102_030405_one | IPFS: " + kC + "\nrefs: 2 | linked to a paste: 0 | block local: 1\n  " +
                           kA + "  (no paste yet)  missing\n  " + kB + "  (no paste yet)  local\n");
  quillory::Output none;
  EXPECT_EQ(run({"cids", "resolve", "nothing"}, none).error(), "no paste or CID 'nothing' in " + spool);

  quillory::Output dry;
  // A --cid value is split at commas and the option may be repeated. Blank pieces are dropped and
  // duplicates removed, so kA, a blank, kB and kB again leave two CIDs in the order first given.
  ASSERT_TRUE(run({"cids", "collect", "--cid", kA + ", ," + kB, "--cid", kB, "--dry-run", "--json"}, dry));
  EXPECT_EQ(dry.out(), "{\"cids\":[\"" + kA + "\",\"" + kB + "\"],\"count\":2,\"dry_run\":true}\n");
  quillory::Output from;
  ASSERT_TRUE(run({"cids", "collect", "--from", "20240102_030405_one", "--dry-run"}, from));
  EXPECT_EQ(from.out(), "would create a collection of 2 CIDs\n  " + kA + "\n  " + kB + "\n");
  quillory::Output bad;
  // One bad CID refuses the whole collection, and the message names the bad ones only.
  EXPECT_EQ(run({"cids", "collect", "--cid", kA + ",nope"}, bad).error(), "not valid CIDs: nope");
  // The catalogue's newest IPFS CID has no local block, so nothing qualifies.
  quillory::Output empty;
  EXPECT_EQ(run({"cids", "collect"}, empty).error(), "no CIDs to collect");

  quillory::Output made;
  // The id of the new paste isn't known in advance, so only the fixed text around it is compared.
  ASSERT_TRUE(run({"cids", "collect", "--cid", kB, "--title", "Set"}, made));
  ASSERT_TRUE(made.out().starts_with("collection paste: ")) << made.out();
  EXPECT_NE(made.out().find(" (1 CIDs)"), std::string::npos) << made.out();
  EXPECT_NE(made.out().find("\n  resolve: quillory cids resolve "), std::string::npos) << made.out();
}

// A spool of white space counts as no spool, whether it comes from the environment or from
// --spool. Otherwise it would be used as a relative path. The checks on the spool files show that
// the refused runs wrote nothing there.
TEST_F(BatchSpool, NoSpoolReadsNothing) {
  qy::testing::ScopedEnv env;
  env.set("UUCP_SPOOL", "  ");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"cids", "scan"}, {"cids", "index", "--spool", " "}, {"cids", "fetch"}}) {
    quillory::Output out;
    EXPECT_EQ(run(args, out).error(), "no spool: pass --spool or set UUCP_SPOOL");
  }
  EXPECT_FALSE(fs::exists(home.spool() / "cid-scan.jsonl"));
  env.set("UUCP_SPOOL", "");
  put(home.root() / "src.jsonl", "{\"id\":\"r1\",\"ipfs_cid\":\"" + kA + "\"}\n");
  quillory::Output out;
  EXPECT_EQ(run({"import-refs", (home.root() / "src.jsonl").string()}, out).error(),
            "no destination spool: pass --spool or set UUCP_SPOOL");
  EXPECT_EQ(slurp(home.spool() / "index.jsonl"), "{\"id\":\"known\",\"title\":\"Known\"}\n");
}

TEST_F(BatchSpool, ImportRefs) {
  const std::string src = (home.root() / "src.jsonl").string();
  // The two blank lines are not counted, which leaves ten rows. r1 and r3 are new here, while the
  // second r1 and known are already present. The other six are refused: two for want of a CID and
  // four as invalid, among them "..", "a/b" and an id of 201 characters. The first row also
  // carries a carriage return, spaces around its CID and fields the import does not keep.
  put(src, "{\"id\":\"r1\",\"title\":\"R\",\"author\":\"who\",\"ipfs_cid\":\"  " + kA + " \",\"ngrams\":[[\"abc\",1]]}\r\n"
           "\n   \n"
           "{}\n"
           "{\"id\":\"r1\",\"ipfs_cid\":\"" + kA + "\"}\n"
           "{\"id\":\"known\",\"ipfs_cid\":\"" + kB + "\"}\n"
           "{\"id\":\"..\",\"ipfs_cid\":\"" + kB + "\"}\n"
           "{\"id\":\"a/b\",\"ipfs_cid\":\"" + kB + "\"}\n"
           "{\"id\":\"" + std::string(201, 'x') + "\",\"ipfs_cid\":\"" + kB + "\"}\n"
           "{\"id\":\"../nocid\"}\n"
           "{\"id\":\"r2\",\"ipfs_cid\":\" \"}\n"
           "{\"id\":\"r3\",\"ipfs_cid\":\"" + kC + "\"}\n");
  quillory::Output dry;
  ASSERT_TRUE(run({"import-refs", src, "--dry-run"}, dry));
  EXPECT_EQ(dry.out(), spool + ": scanned 10 | added 2 | already present 2 | no cid 2 | invalid 4 (dry run)\n");
  EXPECT_EQ(slurp(home.spool() / "index.jsonl"), "{\"id\":\"known\",\"title\":\"Known\"}\n");

  quillory::Output zero;
  ASSERT_TRUE(run({"import-refs", src, "--limit", "0", "--json"}, zero));
  // With limit 0 the first row is still counted as scanned before the run stops, and nothing is
  // done with it.
  EXPECT_EQ(zero.out(), "{\"added\":0,\"already_present\":0,\"dry_run\":false,\"invalid\":0,\"scanned\":1,\"source\":\"" +
                            src + "\",\"spool\":\"" + spool + "\",\"without_cid\":0}\n");

  // Into a spool that does not exist yet, and onto a cut last line.
  const std::string dest = (home.root() / "new" / "spool").string();
  quillory::Output out;
  ASSERT_TRUE(run({"import-refs", src, "--spool", dest}, out));
  // The new spool has no known row, so that id is added here: three rows added instead of two.
  // Only the repeated r1 is still a duplicate.
  EXPECT_EQ(out.out(), dest + ": scanned 10 | added 3 | already present 1 | no cid 2 | invalid 4\n");
  auto rows = quillory::handlers::read_index_entries(dest);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "r1");
  EXPECT_EQ(rows[0].ipfs_cid, kA);
  // Author and n-grams of the source row are dropped. The file name and path are built from the id
  // and the destination, although the import creates no paste file, as the last check shows.
  EXPECT_EQ(rows[0].author, "");
  EXPECT_TRUE(rows[0].ngrams.empty());
  EXPECT_EQ(rows[0].filename, "r1.txt");
  EXPECT_EQ(rows[0].uucp_path, dest + "/r1.txt");
  EXPECT_EQ(rows[1].id, "known");
  EXPECT_EQ(rows[2].id, "r3");
  EXPECT_FALSE(fs::exists(dest + "/r1.txt"));

  quillory::Output missing;
  EXPECT_EQ(run({"import-refs", "/no/such.jsonl"}, missing).error(),
            "import /no/such.jsonl into " + spool + ": No such file or directory (os error 2)");
}

// Both batches decide what is new by looking at the index and then append to it. If two runs could
// look before either one wrote, they would add the same row twice, so the test makes twelve
// processes race on one spool.
TEST(IndexAppend, ConcurrentRunsWriteEveryRowOnce) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  constexpr int kPastes = 300;
  for (int i = 0; i < kPastes; ++i)
    put(dir.path() / ("p" + std::to_string(i) + ".txt"), "--- p ---\nTitle: P\n\nbody\n");
  put(dir.path() / "refs.jsonl", "{\"id\":\"r1\",\"ipfs_cid\":\"" + kA + "\"}\n{\"id\":\"r2\",\"ipfs_cid\":\"" + kC +
                                     "\"}\n");
  // Six runs of each batch as separate processes, released together.
  int go[2];
  // The pipe is the starting gate. A child's read returns only when no process holds the write end
  // any more, so each child closes its own copy first, and the parent closes the last one after
  // all forks are done.
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> runs;
  for (int i = 0; i < 12; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);
      // Odd runs import the two references and even runs index the pastes. The child then leaves
      // by _exit, which skips exit handlers and the flushing of output buffers copied from the
      // parent.
      bool ok = i % 2 ? quillory::ipfs_refs::import_refs(spool + "/refs.jsonl", spool, 100, false).has_value()
                      : quillory::cid_collection::index_spool(spool, false).has_value();
      ::_exit(ok ? 0 : 1);
    }
    runs.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file: every run starts
  for (pid_t pid : runs) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto rows = quillory::handlers::read_index_entries(spool);
  std::map<std::string, int> seen;
  for (const auto& r : rows) ++seen[r.id];
  // 300 pastes and 2 references make 302 rows. Comparing both the rows and the distinct ids
  // catches either error: a repeated row would raise the first number above the second, and a lost
  // one would lower both.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kPastes + 2));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPastes + 2));
  EXPECT_EQ(seen["r1"], 1);
  EXPECT_EQ(seen["p7"], 1);
}

TEST(IndexAppend, ACutLastLineKeepsBothLinesWhole) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  put(dir.path() / "index.jsonl", "{\"id\":\"a\",\"title\":\"A\"}\n{\"id\":\"b\",\"ti");
  // The file ends in the middle of row b. The append must put a line feed before its own text, or
  // c would be joined to the cut row and be lost with it.
  ASSERT_TRUE(quillory::handlers::append_index_lines(spool, "{\"id\":\"c\",\"title\":\"C\"}\n"));
  EXPECT_EQ(slurp(dir.path() / "index.jsonl"),
            "{\"id\":\"a\",\"title\":\"A\"}\n{\"id\":\"b\",\"ti\n{\"id\":\"c\",\"title\":\"C\"}\n");
}

TEST(IndexAppend, WaitsForAnotherProcessHoldingTheLock) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  int fd = ::open((dir.path() / ".index.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // An flock from another open file is as good as another process's.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread writer([&] { (void)quillory::handlers::append_index_lines(spool, "{\"id\":\"x\"}\n"); });
  // The pause gives a writer that ignored the lock time to create the file. A thread that is slow
  // to start can't fail the check, because the file is expected to be absent. Closing fd then
  // releases the lock, and join waits for the write before the content is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir.path() / "index.jsonl"));
  ::close(fd);
  writer.join();
  EXPECT_EQ(slurp(dir.path() / "index.jsonl"), "{\"id\":\"x\"}\n");
}

TEST(BatchOutput, ProfilesEndInOneLineFeed) {
  quillory::Output out;
  ASSERT_TRUE(run({"profiles"}, out));
  EXPECT_TRUE(out.out().starts_with("[\n  {\n    \"name\": \"notebooklm\",\n")) << out.out();
  EXPECT_TRUE(out.out().ends_with("\n  }\n]\n")) << out.out();
  EXPECT_FALSE(out.out().ends_with("]\n\n"));
}

TEST(BatchOutput, FailureLineQuotesTheText) {
  struct Case {
    std::string text, line;
  } cases[] = {
      {"no spool: pass --spool or set UUCP_SPOOL", "Error: invalid input: \"no spool: pass --spool or set UUCP_SPOOL\"\n"},
      {"no paste or CID 'a\"b\\c' in /s", "Error: invalid input: \"no paste or CID 'a\\\"b\\\\c' in /s\"\n"},
      {"two\nlines\r\tand\x1b[0m\x7f and NUL " + std::string(1, '\0'),
       "Error: invalid input: \"two\\nlines\\r\\tand\\u{1b}[0m\\u{7f} and NUL \\0\"\n"},
      {"Failed to read file: caf\xc3\xa9 \xff", "Error: invalid input: \"Failed to read file: caf\xc3\xa9 \xef\xbf\xbd\"\n"},
      {"", "Error: invalid input: \"\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillory::failure_line(c.text), c.line);
}
