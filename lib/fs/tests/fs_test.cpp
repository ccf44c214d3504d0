#include "lib/fs/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace stdfs = std::filesystem;
using namespace qy::fs;

namespace {

class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "qyfs.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path dir;
};

TEST_F(Fs, RegularPrefixReadsOnlyPlainFilesUpToTheLimit) {
  const std::string big(200000, 'x');
  std::ofstream(dir / "big") << big;
  std::ofstream(dir / "small") << "abc";
  stdfs::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto cut = read_regular_prefix(dir / "big", 70000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 70000u);
  auto whole = read_regular_prefix(dir / "small", 1u << 30);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "abc");
  // The FIFO answers at once (no writer holds the test), links are refused.
  auto fifo = read_regular_prefix(dir / "fifo", 10);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "not a regular file");
  EXPECT_FALSE(read_regular_prefix(dir / "link", 10));
  EXPECT_FALSE(read_regular_prefix(dir / "missing", 10));
  EXPECT_FALSE(read_regular_prefix(dir, 10));

  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  auto at = read_regular_prefix_at(dfd, "small", 2);
  ::close(dfd);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, "ab");
}

TEST_F(Fs, AtomicReplaceLeavesOnlyTarget) {
  auto target = dir / "state.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two", {.mode = 0600, .durable = false}));
  EXPECT_EQ(*read_file(target), "two");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // A failing write (missing directory) reports the OS error and leaves nothing.
  auto r = write_atomic(dir / "missing" / "x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // Renaming over a directory fails: the temporary file must be gone again.
  stdfs::create_directory(dir / "sub");
  EXPECT_FALSE(write_atomic(dir / "sub", "y"));
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "sub"}));
}

TEST_F(Fs, AtomicReplaceFromManyThreadsNeverSharesTempName) {
  auto target = dir / "shared";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i)
        if (!write_atomic(target, body, {.durable = false})) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto content = *read_file(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 4096);
  EXPECT_EQ(names(), std::vector<std::string>{"shared"});
}

TEST_F(Fs, ExclusiveCreateOneWinnerAmongRacers) {
  auto path = dir / "paste";
  std::atomic<int> created{0}, existed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto r = create_exclusive(path, std::string(1000, static_cast<char>('0' + t)));
      ASSERT_TRUE(r);
      (*r == CreateOutcome::created ? created : existed)++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 7);
  auto content = *read_file(path);
  EXPECT_EQ(content.size(), 1000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);

  auto r = create_exclusive(dir / "no" / "such", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(Fs, WholeExclusiveCreateLeavesNoPartOrTemporary) {
  auto path = dir / "paste.txt";
  std::atomic<int> created{0}, existed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto r = create_exclusive_whole(path, std::string(100000, static_cast<char>('0' + t)), 0644, t % 2 == 0);
      ASSERT_TRUE(r) << r.error();
      (*r == CreateOutcome::created ? created : existed)++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 7);
  auto content = *read_file(path);
  ASSERT_EQ(content.size(), 100000u);
  EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 100000);
  EXPECT_EQ(names(), std::vector<std::string>{"paste.txt"});
  EXPECT_FALSE(create_exclusive_whole(dir / "no" / "such", "x"));
  EXPECT_EQ(names(), std::vector<std::string>{"paste.txt"});
}

TEST_F(Fs, StaleTemporariesGoAfterAnHour) {
  struct Case {
    std::string name;
    long age_seconds;
    bool stays;
  } cases[] = {
      {".paste.txt.tmp.41.7.9e3779b9", 7200, false},
      {".paste.txt.tmp.41.8.9e3779ba", 60, true},
      {".index.jsonl.tmp.1.0.a", 3601, false},
      {".paste.txt.tmp.x.7.9e", 7200, true},   // not a name of ours
      {".paste.txt.tmp.41.7", 7200, true},
      {"paste.txt.tmp.41.7.9e", 7200, true},   // no leading dot
      {"old.txt", 7200, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(append_line(dir / c.name, "x"));
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= c.age_seconds;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), t, 0), 0);
  }
  EXPECT_EQ(remove_stale_temporaries(dir, 3600), 2u);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), c.stays) << c.name;
}

TEST_F(Fs, GroupSyncSharesFlushes) {
  struct Counter {
    std::atomic<int> flushes{0};
  } counter;
  auto flush = [](const void* ctx) -> Result<void> {
    ++static_cast<Counter*>(const_cast<void*>(ctx))->flushes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  };
  GroupSync group(flush, &counter);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) threads.emplace_back([&] { EXPECT_TRUE(group.sync()); });
  for (auto& th : threads) th.join();
  // The first caller flushes alone; everyone who arrived meanwhile shares
  // the next flush (or two, with a late starter).
  EXPECT_GE(counter.flushes.load(), 1);
  EXPECT_LE(counter.flushes.load(), 3);

  auto failing = [](const void*) -> Result<void> { return std::unexpected(std::string("disk gone")); };
  GroupSync broken(failing, nullptr);
  auto r = broken.sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk gone");
}

TEST_F(Fs, AppendFromThreadsGivesWholeLines) {
  auto path = dir / "index.jsonl";
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string line = std::string(1, static_cast<char>('A' + t)) + std::string(300, 'x');
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_line(path, line));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(append_line(path, "last\n"));  // an existing newline is not doubled
  auto content = *read_file(path);
  std::size_t count = 0, start = 0;
  while (start < content.size()) {
    auto nl = content.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto line = content.substr(start, nl - start);
    if (line != "last") {
      EXPECT_EQ(line.size(), 301u);
      EXPECT_EQ(line.find_first_not_of('x', 1), std::string::npos);
    }
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kLines + 1u);
}

TEST_F(Fs, JoinContained) {
  struct Case {
    std::string name;
    const char* want;  // relative to base, or nullptr when refused
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"a/b/c", "a/b/c"},
      {"./a//b/", "a/b"},
      {"a/../b", "b"},
      {"", ""},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../b", nullptr},
      {"a/b/../../..", nullptr},
      {"/abs", nullptr},
      {"/", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"..a/b..", "..a/b.."},
  };
  stdfs::path base = "/srv/spool";
  for (const auto& c : cases) {
    auto r = join_contained(base, c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want ? base / c.want : base) << c.name;
    }
  }
}

TEST_F(Fs, JoinContainedRealRefusesSymlinkEscape) {
  auto base = dir / "static";
  stdfs::create_directories(base / "css");
  ASSERT_TRUE(write_atomic(base / "css" / "a.css", "x"));
  ASSERT_TRUE(write_atomic(dir / "secret", "s"));
  stdfs::create_symlink(dir / "secret", base / "leak");
  stdfs::create_symlink(base / "css" / "a.css", base / "alias.css");

  auto ok = join_contained_real(base, "css/a.css");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, stdfs::canonical(base / "css" / "a.css"));
  EXPECT_TRUE(join_contained_real(base, "alias.css"));
  EXPECT_FALSE(join_contained_real(base, "leak"));
  EXPECT_FALSE(join_contained_real(base, "../secret"));
  auto missing = join_contained_real(base, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(Fs, ReadFileWithCap) {
  auto path = dir / "f";
  ASSERT_TRUE(write_atomic(path, std::string(100, 'z')));
  EXPECT_EQ(read_file(path)->size(), 100u);
  EXPECT_EQ(read_file(path, 100)->size(), 100u);
  auto big = read_file(path, 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file is larger than 99 bytes");
  EXPECT_EQ(read_file(dir).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "none").error(), "No such file or directory (os error 2)");
}

TEST_F(Fs, ListDirAndMakeDirs) {
  ASSERT_TRUE(make_dirs(dir / "a" / "b" / "c"));
  ASSERT_TRUE(make_dirs(dir / "a" / "b" / "c"));  // existing is fine
  ASSERT_TRUE(make_dirs((dir / "a" / "trail/").string()));
  ASSERT_TRUE(write_atomic(dir / "z.txt", ""));
  stdfs::create_symlink("z.txt", dir / "link");
  auto entries = list_dir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, EntryType::directory);
  EXPECT_EQ((*entries)[1].name, "link");
  EXPECT_EQ((*entries)[1].type, EntryType::symlink);
  EXPECT_EQ((*entries)[2].name, "z.txt");
  EXPECT_EQ((*entries)[2].type, EntryType::file);

  EXPECT_FALSE(make_dirs(dir / "z.txt" / "sub"));
  EXPECT_EQ(make_dirs(dir / "z.txt").error(), "File exists (os error 17)");
  EXPECT_EQ(list_dir(dir / "none").error(), "No such file or directory (os error 2)");
}

}  // namespace
