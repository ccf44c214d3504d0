/*
 * Runs the spool damage scan over temporary directories and checks which files it counts, skips or
 * reports, where it stops early, and that callers asking at the same time share one run. Damage
 * shows as U+FFFD replacement characters, so the helpers build contents with an exact number of
 * them. The expected figures follow from those sizes and counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/cids/integrity.hpp"
#include "tests/support/support.hpp"

namespace si = quillory::spool_integrity;

namespace {

const std::string kMark = "\xEF\xBF\xBD";

std::string marks(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kMark;
  return s;
}

// n marks, then 'x' up to size bytes.
std::string file_of(std::size_t size, std::size_t n) {
  // A mark is three bytes, so n * 3 must not exceed size or resize() cuts marks off: 100 marks
  // just fill 300 bytes.
  std::string s = marks(n);
  s.resize(size, 'x');
  return s;
}

using qy::testing::put;

}  // namespace

TEST(SpoolIntegrity, JudgesFilesByNameSizeAndShare) {
  qy::testing::TempDir dir;
  const auto& d = dir.path();
  put(d / "small.bin", file_of(199, 66));
  put(d / "a21.bin", file_of(300, 21));
  put(d / "b20.bin", file_of(300, 20));
  std::string big = file_of(524288, 21) + marks(1000);
  put(d / "big.bin", big);
  put(d / "NOTES.TXT", file_of(300, 100));
  put(d / "data.JSONL", file_of(300, 100));
  put(d / "archive.tar.gz", file_of(300, 30));
  put(d / "noext", file_of(300, 30));
  put(d / "zz.bin", file_of(600, 40));
  std::filesystem::create_symlink(d / "big.bin", d / "link.bin");
  std::filesystem::create_directory(d / "sub");

  const si::Report r = si::scan(d.string());
  // Skipped are the 199-byte file, the .TXT and .JSONL files whatever their case, the link and the
  // directory. b20.bin and big.bin are scanned but pass: 20 marks are too few, and big.bin holds
  // fewer than one mark per 500 bytes.
  EXPECT_EQ(r.scanned, 6u);
  EXPECT_EQ(r.skipped, 5u);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.budget_ms, 20000u);
  // Larger files come first and equal sizes go by name, so a21.bin precedes archive.tar.gz despite
  // having fewer marks.
  const std::vector<si::Damaged> want = {
      {"zz.bin", 600, 40}, {"a21.bin", 300, 21}, {"archive.tar.gz", 300, 30}, {"noext", 300, 30}};
  EXPECT_EQ(r.damaged, want);
}

TEST(SpoolIntegrity, CountsAndJson) {
  EXPECT_EQ(si::replacement_count("\xEF\xBF\xBD\xBF\xBD"), 1u);
  EXPECT_EQ(si::replacement_count("\xEF\xBF"), 0u);
  // After the first EF fails to start a mark, the second must still be tried as a start.
  EXPECT_EQ(si::replacement_count("a\xEF\xEF\xBF\xBD" + kMark), 2u);
  si::Report r;
  r.scanned = 3;
  r.skipped = 1;
  r.damaged = {{"a\"b", 300, 21}};
  r.elapsed_ms = 7;
  EXPECT_EQ(si::report_json(r),
            R"({"scanned":3,"damaged":[{"name":"a\"b","bytes":300,"replacement_chars":21}],"skipped":1,)"
            R"("truncated":false,"elapsed_ms":7,"budget_ms":20000})");
}

TEST(SpoolIntegrity, EmptyAndMissingSpools) {
  qy::testing::TempDir dir;
  for (const auto& path : {dir.path().string(), (dir.path() / "missing").string()}) {
    const si::Report r = si::scan(path);
    EXPECT_EQ(r.scanned, 0u);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_TRUE(r.damaged.empty());
    EXPECT_FALSE(r.truncated);
  }
}

TEST(SpoolIntegrity, StopsAtTheFileCapTheBudgetAndTheRunBytes) {
  qy::testing::TempDir dir;
  for (int i = 0; i < 6000; ++i) put(dir.path() / ("f" + std::to_string(10000 + i)), std::string(200, 'x'));
  si::Report r = si::scan(dir.path().string());
  EXPECT_EQ(r.scanned, 6000u);
  EXPECT_FALSE(r.truncated);
  // Exactly 6000 files is a complete scan; the 6001st is what sets truncated.
  put(dir.path() / "g", std::string(200, 'x'));
  r = si::scan(dir.path().string());
  EXPECT_EQ(r.scanned, 6000u);
  EXPECT_TRUE(r.truncated);

  si::Limits none;
  // A budget already spent stops the scan before its first file.
  none.budget = std::chrono::nanoseconds(-1);
  r = si::scan(dir.path().string(), none);
  EXPECT_EQ(r.scanned, 0u);
  EXPECT_TRUE(r.truncated);

  si::Limits bytes;
  bytes.run_bytes = 1000;  // five files of 200 bytes
  r = si::scan(dir.path().string(), bytes);
  EXPECT_EQ(r.scanned, 5u);
  EXPECT_TRUE(r.truncated);
}

TEST(SpoolIntegrity, ConcurrentCallersShareOneRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto slow = [&](const std::string&) {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    si::Report r;
    r.scanned = 42;
    return r;
  };
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (si::shared_scan("/one/spool", slow).scanned == 42) ++answered;
    });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the other callers time to join the held run; one that came after it ended would start a
  // second.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answered, 4);
  // A later call runs again.
  si::shared_scan("/one/spool", slow);
  EXPECT_EQ(runs, 2);
}
