// The priority scan over small fixture spools.
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "server/work/priority_scan.hpp"
#include "tests/support/support.hpp"

namespace quillory::priority {
namespace {

namespace fs = std::filesystem;

// Writes small spools into a temporary directory, runs the scan on them and compares the queue
// file and the summary with expected values. A test puts paste files and an index.jsonl in place,
// calls scan, then reads .priority/scan.jsonl back or asks scan_is_stale and index_of about it.
// The order matters: the scan works on what is on disk at the call, so a line added to the index
// later needs another scan.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr const char* kDirCid = "bafybeigdyrztrdwgsrdlo3ojt4v5rzozbkqjmchuqyeoe6xbd5qmgrvyay";
constexpr const char* kBlockCid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

class PriorityScan : public ::testing::Test {
 protected:
  // PRIORITY_DIR is cleared first, because a value from the caller's environment would move the
  // state directory away from the spool, where scan_file looks.
  void SetUp() override {
    env.unset("PRIORITY_DIR");
    // A folder of the temporary one, so a file beside the spool goes with it.
    spool = (dir.path() / "spool").string();
    fs::create_directories(spool);
  }
  fs::path scan_file() const { return fs::path(spool) / ".priority" / "scan.jsonl"; }

  qy::testing::ScopedEnv env;
  qy::testing::TempDir dir;
  std::string spool;
};

TEST_F(PriorityScan, FixtureSpool) {
  const fs::path s = spool;
  const std::string link = "https://github.com/o/r/commit/abc\n";
  // The link in the header's Description must not be picked up: the expected row for c1 lists o/r
  // from the body and not hdr/only.
  put(s / "c1.txt", "--- quillory paste ---\nTitle: Commit\nDescription: https://github.com/hdr/only\n\nsee " + link);
  put(s / "nofile.txt", std::string("a dir: ") + kDirCid + "\n");
  put(s / "blk.txt", std::string("same content as ") + kBlockCid + "\n");
  // One byte over 4 MiB (4194304 + 1). The link stands at the very start, so it is the size that
  // keeps this paste out.
  put(s / "big.txt", link + std::string(4194305 - link.size(), 'x'));
  put(s / "x.pdf", link);
  put(s / "README", link);
  put(s / "U.JSON", "https://github.com/o/upper\n");
  // Here the link begins after 524288 filler bytes and a space, and the paste gives no candidate
  // although it is far smaller than big.txt.
  put(s / "far.txt", std::string(512 * 1024, 'x') + " " + link);
  put(s / "d.txt", "https://github.com/o/dup\n");
  put(s.parent_path() / (s.filename().string() + "-outside.txt"), link);
  // Opening a FIFO for reading normally blocks until a writer comes, so a scan that opened it like
  // a plain file would hang here.
  ASSERT_EQ(::mkfifo((s / "fifo.txt").c_str(), 0600), 0);
  // Of the 16 lines, four do not count: the blank one, the broken JSON, the empty id and the one
  // with the byte 0xff, which is not valid UTF-8. That leaves scanned at 12. Six of those give no
  // row: blk, big, pdf, far, esc and fifo.
  put(s / "index.jsonl",
      "   \n"
      "{not json\n"
      "{\"id\":\"\"}\n"
      "{\"id\":\"c1\",\"title\":\"Commit\",\"filename\":\"c1.txt\",\"cid\":\"bafkc1\",\"timestamp\":\"2025-01-01T00:00:00+00:00\"}\r\n"
      "{\"id\":\"nofile\",\"title\":null}\n"
      "{\"id\":\"blk\",\"filename\":\"blk.txt\"}\n"
      "{\"id\":\"big\",\"filename\":\"big.txt\"}\n"
      "{\"id\":\"pdf\",\"filename\":\"x.pdf\"}\n"
      "{\"id\":\"readme\",\"filename\":\"README\",\"title\":\" \\t \"}\n"
      "{\"id\":\"upper\",\"filename\":\"U.JSON\"}\n"
      "{\"id\":\"far\",\"filename\":\"far.txt\"}\n"
      "{\"id\":\"dup\",\"filename\":\"d.txt\",\"title\":\"first\"}\n"
      "{\"id\":\"bad\xff\",\"filename\":\"d.txt\"}\n"
      "{\"id\":\"dup\",\"filename\":\"d.txt\",\"title\":\"second\"}\n"
      "{\"id\":\"esc\",\"filename\":\"../" + s.filename().string() + "-outside.txt\"}\n"
      "{\"id\":\"fifo\",\"filename\":\"fifo.txt\"}\n");

  auto sum = scan(spool);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->scanned, 12u);
  EXPECT_EQ(sum->candidates, 6u);
  EXPECT_EQ(sum->spool, spool);
  EXPECT_TRUE(sum->scanned_at.ends_with("+00:00")) << sum->scanned_at;

  const std::string none = R"("state":"pending","reviewer":null,"note":null,"decided_at":null,"runs":0,"last_run":null,"task":""})";
  auto gh = [](const std::string& repo, const std::string& ref, const std::string& kind) {
    return R"({"github":[{"repo":")" + repo + R"(","reference":)" + ref + R"(,"kind":")" + kind + R"("}],"ipfs":[],"tiles":[]})";
  };
  // Rows keep the index order, and both dup lines stay. A missing filename becomes the id plus
  // .txt, a missing, null or blank title becomes the id, and a missing timestamp becomes an empty
  // string. A commit link gives priority 40, a repository 20 and an IPFS directory 15.
  const std::string want =
      R"({"id":"c1","title":"Commit","filename":"c1.txt","cid":"bafkc1","timestamp":"2025-01-01T00:00:00+00:00","links":)" +
      gh("o/r", "\"abc\"", "commit") + R"(,"priority":40,)" + none + "\n" +
      R"({"id":"nofile","title":"nofile","filename":"nofile.txt","cid":null,"timestamp":"","links":{"github":[],"ipfs":[{"cid":")" +
      kDirCid + R"(","kind":"dir"}],"tiles":[]},"priority":15,)" + none + "\n" +
      R"({"id":"readme","title":"readme","filename":"README","cid":null,"timestamp":"","links":)" + gh("o/r", "\"abc\"", "commit") +
      R"(,"priority":40,)" + none + "\n" +
      R"({"id":"upper","title":"upper","filename":"U.JSON","cid":null,"timestamp":"","links":)" + gh("o/upper", "null", "repo") +
      R"(,"priority":20,)" + none + "\n" +
      R"({"id":"dup","title":"first","filename":"d.txt","cid":null,"timestamp":"","links":)" + gh("o/dup", "null", "repo") +
      R"(,"priority":20,)" + none + "\n" +
      R"({"id":"dup","title":"second","filename":"d.txt","cid":null,"timestamp":"","links":)" + gh("o/dup", "null", "repo") +
      R"(,"priority":20,)" + none + "\n";
  EXPECT_EQ(slurp(scan_file()), want);
  // Two rows share this id; the lookup by id keeps the later one.
  EXPECT_EQ(index_of(spool).at("dup").title, "second");
}

TEST_F(PriorityScan, WithoutAnIndex) {
  auto sum = scan(spool);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error(), "cannot read " + spool + "/index.jsonl: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(scan_file()));
  EXPECT_TRUE(scan_is_stale(spool));
  put(scan_file(), "");
  EXPECT_FALSE(scan_is_stale(spool));
  EXPECT_TRUE(index_of(spool).empty());
}

TEST_F(PriorityScan, NoCandidatesAndBlockedStateDir) {
  put(fs::path(spool) / "index.jsonl", "{\"id\":\"a\"}\n");
  put(fs::path(spool) / "a.txt", "no links\n");
  auto sum = scan(spool);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(sum->scanned, 1u);
  EXPECT_EQ(sum->candidates, 0u);
  EXPECT_EQ(slurp(scan_file()), "");

  qy::testing::TempDir other;
  // A regular file in the middle of the path makes creating the directory fail with ENOTDIR (20),
  // whatever rights the test runs with.
  put(other.path() / "file", "x");
  env.set("PRIORITY_DIR", (other.path() / "file" / "sub").string());
  EXPECT_EQ(state_dir(spool), (other.path() / "file" / "sub").string());
  auto blocked = scan(spool);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create " + (other.path() / "file" / "sub").string() + ": Not a directory (os error 20)");
  // A value of nothing but white space counts as unset, which brings back the default under the
  // spool.
  env.set("PRIORITY_DIR", " \t");
  EXPECT_EQ(state_dir(spool), spool + "/.priority");
}

TEST_F(PriorityScan, StalenessFollowsTheIndexTheScanRead) {
  const fs::path index = fs::path(spool) / "index.jsonl";
  put(index, "{\"id\":\"a\"}\n");
  put(fs::path(spool) / "a.txt", "https://github.com/o/a\n");
  ASSERT_TRUE(scan(spool));
  EXPECT_FALSE(scan_is_stale(spool));
  // The queue file carries the index's time, not the time it was written.
  struct stat si{}, sq{};
  ASSERT_EQ(::stat(index.c_str(), &si), 0);
  ASSERT_EQ(::stat(scan_file().c_str(), &sq), 0);
  EXPECT_EQ(si.st_mtim.tv_sec, sq.st_mtim.tv_sec);
  EXPECT_EQ(si.st_mtim.tv_nsec, sq.st_mtim.tv_nsec);

  // A paste indexed within the same clock tick as the read is still seen.
  put(fs::path(spool) / "b.txt", "https://github.com/o/b\n");
  append(index, "{\"id\":\"b\"}\n");
  // Sets the index's modification time back to what it was before the append and leaves the access
  // time alone. The index and the queue file then agree in time again, so the new line must be
  // noticed by something other than the time.
  const struct timespec back[2] = {{0, UTIME_OMIT}, si.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), back, 0), 0);
  EXPECT_TRUE(scan_is_stale(spool));
  ASSERT_TRUE(scan(spool));
  EXPECT_FALSE(scan_is_stale(spool));
  EXPECT_NE(slurp(scan_file()).find("o/b"), std::string::npos);

  // A file changed since the last scan is read again.
  put(fs::path(spool) / "a.txt", "now https://github.com/o/changed/tree/main\n");
  append(index, "\n");
  ASSERT_TRUE(scan(spool));
  EXPECT_NE(slurp(scan_file()).find("o/changed"), std::string::npos);
}

// Six scans of the same 200 pastes race on one queue file. All six must succeed, the file must
// hold 200 lines, and nothing else may be left beside it, such as a temporary file.
TEST_F(PriorityScan, ConcurrentScansLeaveOneWholeFile) {
  std::string index;
  for (int i = 0; i < 200; ++i) {
    index += "{\"id\":\"p" + std::to_string(i) + "\"}\n";
    put(fs::path(spool) / ("p" + std::to_string(i) + ".txt"), "https://github.com/o/r" + std::to_string(i) + "\n");
  }
  put(fs::path(spool) / "index.jsonl", index);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      if (auto s = scan(spool); s && s->candidates == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  const std::string file = slurp(scan_file());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 200);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(scan_file().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"scan.jsonl"});
}

TEST_F(PriorityScan, ReadLinesSkipsBadLinesAlone) {
  const fs::path f = fs::path(spool) / "runs.jsonl";
  // 0xc3 opens a two-byte UTF-8 sequence that the bracket cannot finish, so that line is dropped
  // by itself. The CR and the blank lines go too, and the last line counts without a newline and
  // keeps its spaces.
  put(f, "one\r\n  \n\xc3(bad\ntwo\n\n three ");
  EXPECT_EQ(read_lines(f.string()), (std::vector<std::string>{"one", "two", " three "}));
  EXPECT_TRUE(read_lines((fs::path(spool) / "missing").string()).empty());
}

}  // namespace
}  // namespace quillory::priority
