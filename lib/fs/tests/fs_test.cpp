/*
 * Checks the file helpers against a real file system: bounded reads, atomic and exclusive writes,
 * removal of temporaries, path containment, locked appends with rotation, file locks and private
 * directories. Each test gets a fresh folder from the fixture and loses it afterwards, so tests
 * share no files. Many tests walk a table of cases, each holding an input and the content or exact
 * error text expected. Races are provoked with threads or a forked process and judged afterwards
 * from the file's bytes and the folder listing.
 */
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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "lib/text/text.hpp"

namespace stdfs = std::filesystem;
using namespace qy::fs;

namespace {

// googletest builds a new object of this class for every test, so dir is set anew in SetUp and
// nothing carries over.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X in place, so the template has to be a writable
    // string; dir takes it only after the call has succeeded.
    std::string tmpl = (stdfs::temp_directory_path() / "qyfs.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir); }

  // Sorted because directory_iterator promises no order. Names with a leading dot are listed too,
  // so a leftover temporary shows up in the comparisons.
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

  // The limit cuts here: 200000 bytes read with a limit of 70000 give exactly 70000. The cap of
  // read_file, in contrast, turns a larger file into an error.
  auto cut = read_regular_prefix(dir / "big", 70000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 70000u);
  // The limit is only an upper bound; a file of 3 bytes under a limit of 1 GiB comes back as its 3
  // bytes.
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
  // The name is looked up in the open folder, not in the current one. The descriptor is closed
  // before the result is asserted, so a failure does not leak it.
  auto at = read_regular_prefix_at(dfd, "small", 2);
  ::close(dfd);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, "ab");
}

TEST_F(Fs, WholeFileReadsRefuseFifosAndDevicesAtOnce) {
  std::ofstream(dir / "small") << "abc";
  stdfs::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // read_file follows links, so this one shows that the type check applies to what the link leads
  // to and not only to the name given.
  stdfs::create_symlink(dir / "fifo", dir / "fifo-link");
  // Opening a FIFO without O_NONBLOCK would wait for a writer for good.
  struct {
    stdfs::path path;
    std::string want;  // the content, or the error
    bool ok;
  } cases[] = {
      {dir / "small", "abc", true},
      {dir / "link", "abc", true},  // a configured path may be a link
      {dir / "fifo", "not a regular file", false},
      {dir / "fifo-link", "not a regular file", false},
      {"/dev/zero", "not a regular file", false},
      {dir, "Is a directory (os error 21)", false},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    // Has to be an ASSERT: the next line reads either the value or the error, and reading the one
    // that is not there is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.path;
  }
  // A command-line input may be a device or a pipe: read, up to its cap.
  EXPECT_EQ(read_input_file("/dev/zero", 16).error(), "file is larger than 16 bytes");
  EXPECT_EQ(*read_input_file(dir / "link"), "abc");
}

TEST_F(Fs, AtomicReplaceLeavesOnlyTarget) {
  auto target = dir / "state.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two", {.mode = 0600, .durable = false}));
  EXPECT_EQ(*read_file(target), "two");
  // The exact listing, dot files included, would reveal a temporary left by either write.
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

// Eight threads replace one file 50 times each, 400 replacements in all. Two writers using the
// same temporary name would show as a failed call, a mixed file or a leftover name.
TEST_F(Fs, AtomicReplaceFromManyThreadsNeverSharesTempName) {
  auto target = dir / "shared";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // One letter per thread, so bytes of two writers in the same file can be told apart.
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i)
        if (!write_atomic(target, body, {.durable = false})) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto content = *read_file(target);
  ASSERT_EQ(content.size(), 4096u);
  // Which writer came last is open; whichever it was, all 4096 bytes must equal the first one.
  EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 4096);
  EXPECT_EQ(names(), std::vector<std::string>{"shared"});
}

// Losing the race is an outcome, already_exists, and not an error. Of eight threads one must
// create the file and the other seven must find it there, so both counters are checked.
TEST_F(Fs, ExclusiveCreateOneWinnerAmongRacers) {
  auto path = dir / "paste";
  std::atomic<int> created{0}, existed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto r = create_exclusive(path, std::string(1000, static_cast<char>('0' + t)));
      // An ASSERT in a thread's lambda leaves only that lambda; the failure still counts for the
      // test, and the join below goes on as usual.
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
  // Masks out the bits 0644 allows and wants nothing left. The umask may take bits away, so 0600
  // passes, while 0664 would leave 0020 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);

  // A missing folder is an error, so a caller can tell it from a name already taken.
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
      // The last argument is true for even threads and false for odd ones, so both settings race
      // for the same name.
      auto r = create_exclusive_whole(path, std::string(100000, static_cast<char>('0' + t)), 0644, t % 2 == 0);
      ASSERT_TRUE(r) << r.error();
      (*r == CreateOutcome::created ? created : existed)++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 7);
  auto content = *read_file(path);
  ASSERT_EQ(content.size(), 100000u);
  // A single repeated byte over the full length shows that the file is one writer's body, whole.
  EXPECT_EQ(std::count(content.begin(), content.end(), content[0]), 100000);
  // The seven losers had bodies of their own to place; none may leave a temporary name behind.
  EXPECT_EQ(names(), std::vector<std::string>{"paste.txt"});
  EXPECT_FALSE(create_exclusive_whole(dir / "no" / "such", "x"));
  EXPECT_EQ(names(), std::vector<std::string>{"paste.txt"});

  // From pieces: the file is their concatenation, and appears whole.
  const std::string big(300000, 'b');
  // Covers a large piece between small ones and an empty one, which must add nothing and must not
  // end the list early.
  const std::string_view pieces[] = {"head\n", big, "", "\ntail"};
  auto made = create_exclusive_whole(dir / "pieces.txt", pieces, 0644, false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, CreateOutcome::created);
  EXPECT_EQ(*read_file(dir / "pieces.txt"), "head\n" + big + "\ntail");
  // The second call brings the same content, and the answer is still already_exists: the name
  // decides, not the bytes.
  EXPECT_EQ(*create_exclusive_whole(dir / "pieces.txt", pieces), CreateOutcome::already_exists);
  EXPECT_EQ(names(), (std::vector<std::string>{"paste.txt", "pieces.txt"}));

  // The mode asked for is the file's (the unnamed file takes it at once).
  ASSERT_EQ(*create_exclusive_whole(dir / "private.txt", "p", 0600), CreateOutcome::created);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private.txt").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well. Equality can be asked
  // because a usual umask such as 022 takes nothing from 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Fs, PreadWholeReadsTheFirstBytesOrNothing) {
  auto path = dir / "f";
  ASSERT_TRUE(write_atomic(path, "0123456789"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The length is a demand, not a limit: 10 of 10 bytes or the first 4 are answered, but 11 gives
  // nullopt instead of a shorter string.
  EXPECT_EQ(pread_whole(fd, 10), "0123456789");
  EXPECT_EQ(pread_whole(fd, 4), "0123");
  // Zero bytes succeed with an empty string, which is distinct from the nullopt of a failure.
  EXPECT_EQ(pread_whole(fd, 0), "");
  EXPECT_EQ(pread_whole(fd, 11), std::nullopt);  // the file ends early
  ::close(fd);
  // A bad descriptor gives the same nullopt as a file that is too short, so callers cannot tell
  // the two apart.
  EXPECT_EQ(pread_whole(-1, 1), std::nullopt);
}

TEST_F(Fs, UnnamedTemporariesLeaveNoName) {
  int fd = open_unnamed_temp(dir);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, "passing through"), 0);
  // "passing " is 8 bytes long, so 7 bytes from offset 8 are "through". The offset is given
  // outright because the write left the descriptor's own position at the end.
  EXPECT_EQ(pread_at(fd, 8, 7), "through");
  // Checked while the descriptor is still open: the file holds data but has no entry in the
  // folder.
  EXPECT_TRUE(names().empty());
  ::close(fd);
  EXPECT_EQ(open_unnamed_temp(dir / "missing"), -1);
  EXPECT_TRUE(names().empty());
}

// Removal needs both a matching name and enough age. The table varies one at a time: matching
// names that are old or young, and old files whose names miss the pattern by a letter for a
// number, a missing last part or a missing dot.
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
    // utimensat takes the access time first and the modification time second. Both are set to now
    // minus the case's age, so the file looks old without any waiting.
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= c.age_seconds;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), t, 0), 0);
  }
  // With a limit of 3600 seconds the files aged 7200 and 3601 go and the one aged 60 stays, which
  // makes two.
  EXPECT_EQ(remove_stale_temporaries(dir, 3600).size(), 2u);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), c.stays) << c.name;
}

// Age 0 is every temporary: one stamped ahead of this process's clock (a
// file time the clock has not reached yet) goes too, and a plain file stays.
TEST_F(Fs, AgeZeroRemovesEveryTemporaryWhateverItsTime) {
  // Hides the fixture's names() inside this test; the folder is checked through the answer and
  // exists() instead.
  const std::string names[] = {".a.json.tmp.1.2.ab", ".b.json.tmp.1.3.ac"};
  const long ahead_seconds[] = {0, 5};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(append_line(dir / names[i], "x"));
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec += ahead_seconds[i];
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / names[i]).c_str(), t, 0), 0);
  }
  ASSERT_TRUE(append_line(dir / "kept.json", "x"));
  // One file was stamped just now and the other 5 seconds ahead, so neither is a second old and a
  // limit of 1 removes nothing. Only the limit 0 below drops the comparison of times.
  EXPECT_EQ(remove_stale_temporaries(dir, 1).size(), 0u);
  auto removed = remove_stale_temporaries(dir, 0);
  // Sorted so that the comparison does not depend on the order in which the folder is read.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".a.json.tmp.1.2.ab", ".b.json.tmp.1.3.ac"}));
  EXPECT_TRUE(stdfs::exists(dir / "kept.json"));
}

// A temporary whose writer has ended goes whatever its age; this process's
// own, a running process's and other names stay.
TEST_F(Fs, TemporariesOfEndedWritersGo) {
  const pid_t ended = ::fork();
  // _exit ends the child without running exit handlers or flushing buffers copied from the parent,
  // so it prints no test output of its own.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child remains as a zombie and keeps its process number. Only
  // after this call does the number belong to no process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The first number after ".tmp." is the writer's process number; the rest of the name is the
  // same kind as in the other cases.
  const std::string gone = ".index.jsonl.tmp." + std::to_string(ended) + ".1.ab";
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {gone, false},
      {".index.jsonl.tmp." + std::to_string(::getpid()) + ".2.ab", true},  // this process
      {".index.jsonl.tmp.1.3.ab", true},                                  // init runs
      {".index.jsonl.tmp.x.3.ab", true},                                  // no temporary name
      {"index.jsonl", true},
  };
  for (const auto& c : cases) ASSERT_TRUE(append_line(dir / c.name, "x"));
  // The answer lists what was removed, so one comparison shows that the ended writer's file went
  // and that nothing else was counted.
  EXPECT_EQ(remove_temporaries_of_ended(dir), (std::vector<std::string>{gone}));
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), c.stays) << c.name;
}

// Counts how often the flush function runs when 16 threads ask for a sync at about the same time.
// Without sharing the count would be 16.
TEST_F(Fs, GroupSyncSharesFlushes) {
  struct Counter {
    std::atomic<int> flushes{0};
  } counter;
  auto flush = [](const void* ctx) -> Result<void> {
    // The context arrives as a pointer to const; casting that away is allowed because the counter
    // itself is not a const object.
    ++static_cast<Counter*>(const_cast<void*>(ctx))->flushes;
    // Keeps a flush running for 20 ms, long enough for the other threads to arrive while it is
    // under way and wait for the next one together.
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

  // The flush's own error text must reach the caller of sync unchanged. This function ignores its
  // context, so a null pointer will do.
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
      // Each line is 301 bytes, one letter for its thread and 300 times x, and carries no line
      // feed; append_line adds it.
      std::string line = std::string(1, static_cast<char>('A' + t)) + std::string(300, 'x');
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_line(path, line));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(append_line(path, "last\n"));  // an existing newline is not doubled
  auto content = *read_file(path);
  std::size_t count = 0, start = 0;
  while (start < content.size()) {
    auto nl = content.find('\n', start);
    // A line without its line feed fails here, the last one included.
    ASSERT_NE(nl, std::string::npos);
    auto line = content.substr(start, nl - start);
    if (line != "last") {
      EXPECT_EQ(line.size(), 301u);
      // Looks for anything but x after the first letter. Two lines torn into each other would put
      // a letter in the middle or change the length of 301.
      EXPECT_EQ(line.find_first_not_of('x', 1), std::string::npos);
    }
    ++count;
    start = nl + 1;
  }
  // 8 threads times 200 lines plus the "last" one make 1601. An extra line feed after "last\n"
  // would count as one more.
  EXPECT_EQ(count, kThreads * kLines + 1u);
}

TEST_F(Fs, JoinContained) {
  struct Case {
    std::string name;
    // An empty want means the base itself, in contrast to nullptr for a refusal.
    const char* want;  // relative to base, or nullptr when refused
  };
  // A ".." may undo an earlier name but not climb above the base: "a/../b" gives "b", while
  // "a/../../b" is refused at the second one. Dots inside a longer name, as in "..a", are ordinary
  // characters. The name with a NUL byte is built with its length, as a plain literal would stop
  // at "a".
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
      // Joining with an empty name would give "/srv/spool/" with a trailing slash, which does not
      // compare equal to the base, so that case is compared with the base alone.
      EXPECT_EQ(*r, *c.want ? base / c.want : base) << c.name;
    }
  }
}

TEST_F(Fs, JoinContainedRealRefusesSymlinkEscape) {
  auto base = dir / "static";
  stdfs::create_directories(base / "css");
  ASSERT_TRUE(write_atomic(base / "css" / "a.css", "x"));
  ASSERT_TRUE(write_atomic(dir / "secret", "s"));
  // leak lies inside the base but leads out of it; alias.css, made next, is a link too but ends
  // inside. Only the end of the link decides.
  stdfs::create_symlink(dir / "secret", base / "leak");
  stdfs::create_symlink(base / "css" / "a.css", base / "alias.css");

  auto ok = join_contained_real(base, "css/a.css");
  ASSERT_TRUE(ok) << ok.error();
  // The answer is the resolved path, so the expected one is resolved as well; the temporary folder
  // may itself lie behind a link.
  EXPECT_EQ(*ok, stdfs::canonical(base / "css" / "a.css"));
  EXPECT_TRUE(join_contained_real(base, "alias.css"));
  EXPECT_FALSE(join_contained_real(base, "leak"));
  EXPECT_FALSE(join_contained_real(base, "../secret"));
  // A name that does not exist fails with the OS text, distinct from the refusal of an escape.
  auto missing = join_contained_real(base, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// top/static with css/a.css ("inside"), top/secret ("outside"), and links:
// leak and up to the secret, parent to top, rel.css to css/a.css, and
// top/linked to static itself. Answers top/static.
stdfs::path plant_static_tree(const stdfs::path& top) {
  auto base = top / "static";
  stdfs::create_directories(base / "css");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that answers a path.
  EXPECT_TRUE(write_atomic(base / "css" / "a.css", "inside"));
  EXPECT_TRUE(write_atomic(top / "secret", "outside"));
  stdfs::create_symlink(top / "secret", base / "leak");
  // A relative target is resolved from the folder holding the link, so from top/static this leads
  // to top/secret.
  stdfs::create_symlink("../secret", base / "up");
  stdfs::create_symlink(top, base / "parent");
  stdfs::create_symlink("css/a.css", base / "rel.css");
  stdfs::create_symlink(base, top / "linked");
  return base;
}

TEST_F(Fs, OpenContainedOpensWhatTheRealPathCheckAllows) {
  auto base = plant_static_tree(dir);
  stdfs::create_symlink(base / "css" / "a.css", base / "alias.css");
  // Steps out of static by ".." and back in by name. A check made at every step would refuse it;
  // one made on the final place lets it open.
  stdfs::create_symlink("../static/css/a.css", base / "round.css");

  struct Case {
    stdfs::path base;
    std::string name;
    // Which of the two it is follows from opens below.
    std::string want;  // the file's bytes, or the error text
    bool opens;
  };
  const std::string leaves = "path leaves its base directory";
  const std::vector<Case> cases = {
      {base, "css/a.css", "inside", true},
      {base, "./css//a.css", "inside", true},
      {base, "missing/../css/a.css", "inside", true},  // resolved by name, as join_contained does
      {base, "alias.css", "inside", true},             // absolute link that ends inside
      {base, "rel.css", "inside", true},
      {base, "round.css", "inside", true},             // leaves and comes back
      {dir / "linked", "css/a.css", "inside", true},   // base itself a link
      {base, "leak", leaves, false},
      {base, "up", leaves, false},
      {base, "parent/secret", leaves, false},
      {base, "../secret", leaves, false},
      {base, "/etc/passwd", "absolute path refused", false},
      {base, "nope", "No such file or directory (os error 2)", false},
      {base, "css/a.css/x", "Not a directory (os error 20)", false},
      {dir / "none", "a.css", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto fd = open_contained(c.base, c.name, O_RDONLY | O_NONBLOCK);
    if (!c.opens) {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(fd) << c.name << ": " << fd.error();
    // O_CLOEXEC is not among the flags passed above, so open_contained has to set it itself.
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
    // pread_whole fails when the file ends early, so asking for one byte too many proves there is
    // nothing beyond: for "inside", 7 bytes must fail and the 6 asked for next must succeed.
    auto bytes = pread_whole(*fd, c.want.size() + 1);
    EXPECT_FALSE(bytes) << c.name << ": longer than expected";
    bytes = pread_whole(*fd, c.want.size());
    ::close(*fd);
    // Asserted only after the close, so a failing case does not leave its descriptor open.
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.want) << c.name;
  }
}

// The one-walk open: only a path with no link anywhere on it opens; every
// other case is left to the full check (-1), whatever it would decide.
TEST_F(Fs, OpenContainedUnlinkedOpensOnlyPathsWithoutLinks) {
  // Through the real path, so that a link above the test folder does not count.
  auto real = stdfs::canonical(dir);
  auto base = plant_static_tree(real);
  ::mkfifo((base / "pipe").c_str(), 0644);

  // The spellings differ but name the same file by a path without links. "missing/.." is resolved
  // by name, so the folder does not have to exist.
  for (const char* name : {"css/a.css", "./css//a.css", "missing/../css/a.css"}) {
    int fd = open_contained_unlinked(base, name, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << name;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << name;
    auto bytes = pread_whole(fd, 6);
    ::close(fd);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(*bytes, "inside") << name;
  }
  // rel.css and the linked base do open through open_contained, yet they get -1 here just like
  // real escapes. The -1 therefore says only that the short way does not apply, and a caller must
  // not read it as a refusal.
  const std::vector<std::pair<stdfs::path, std::string>> refused = {
      {base, "rel.css"},         {base, "leak"},     {base, "up"},          {base, "parent/secret"},
      {base, "../secret"},       {base, "/etc/passwd"}, {base, "nope"},     {base, ""},
      {real / "linked", "css/a.css"}, {"", "etc/passwd"}, {real / "none", "a.css"},
  };
  for (const auto& [b, name] : refused) EXPECT_EQ(open_contained_unlinked(b, name, O_RDONLY | O_NONBLOCK), -1) << b << " " << name;
  // A FIFO opens without blocking; telling it from a file is the caller's.
  int fd = open_contained_unlinked(base, "pipe", O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  // EXPECT goes on after a failure, so the descriptor is tested before it is closed.
  if (fd >= 0) ::close(fd);
}

TEST_F(Fs, ReadFileWithCap) {
  auto path = dir / "f";
  ASSERT_TRUE(write_atomic(path, std::string(100, 'z')));
  EXPECT_EQ(read_file(path)->size(), 100u);
  // A file exactly as large as the cap is still read; one byte less of cap, 99 for 100 bytes,
  // makes it an error that names the cap.
  EXPECT_EQ(read_file(path, 100)->size(), 100u);
  auto big = read_file(path, 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file is larger than 99 bytes");
  // A directory can be opened for reading without an error, so a successful open alone does not
  // make it a file; the text expected is that of EISDIR.
  EXPECT_EQ(read_file(dir).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "none").error(), "No such file or directory (os error 2)");
}

TEST_F(Fs, ListDirAndMakeDirs) {
  ASSERT_TRUE(make_dirs(dir / "a" / "b" / "c"));
  ASSERT_TRUE(make_dirs(dir / "a" / "b" / "c"));  // existing is fine
  // A trailing slash leaves an empty last name in the path, which must not be taken for another
  // folder to make.
  ASSERT_TRUE(make_dirs((dir / "a" / "trail/").string()));
  ASSERT_TRUE(write_atomic(dir / "z.txt", ""));
  // The link leads to a plain file but must be listed as a symlink: the type is that of the entry
  // itself, not of its target.
  stdfs::create_symlink("z.txt", dir / "link");
  auto entries = list_dir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // The entries come in name order; by creation z.txt would stand before link.
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, EntryType::directory);
  EXPECT_EQ((*entries)[1].name, "link");
  EXPECT_EQ((*entries)[1].type, EntryType::symlink);
  EXPECT_EQ((*entries)[2].name, "z.txt");
  EXPECT_EQ((*entries)[2].type, EntryType::file);

  EXPECT_FALSE(make_dirs(dir / "z.txt" / "sub"));
  // An existing directory counts as success, but a plain file at the last name does not, and the
  // error is that of the name being taken.
  EXPECT_EQ(make_dirs(dir / "z.txt").error(), "File exists (os error 17)");
  EXPECT_EQ(list_dir(dir / "none").error(), "No such file or directory (os error 2)");
}

// ---- locked append with rotation -------------------------------------------

std::string read_all(const stdfs::path& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, so
  // a test that needs to tell the two apart also asks exists().
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Fs, LockedAppendRotatesByItsRule) {
  // Rounds the kept half up: of 5 lines it keeps 5 - 2 = 3, where the default keeps 2.
  auto half_up = [](std::size_t n) { return n - n / 2; };
  struct Case {
    const char* name;
    std::string before;
    // Compared with the size before the new line is added, and only a larger log rotates: 6 bytes
    // with a limit of 6 stay whole, 10 bytes with a limit of 9 are cut.
    std::uint64_t rotate_above;
    // Gets the number of lines already in the log, without the new one, and answers how many of
    // the newest to keep. Left empty it means half, rounded down: 5 lines keep 2 and 3 keep 1. An
    // answer above the number keeps them all.
    std::function<std::size_t(std::size_t)> keep;
    std::string after;
  } cases[] = {
      {"small log: appended only", "a\nb\n", 100, {}, "a\nb\nnew\n"},
      {"exactly the size: left alone", "a\nb\nc\n", 6, {}, "a\nb\nc\nnew\n"},
      {"over: the newest half", "1\n2\n3\n4\n5\n", 9, {}, "4\n5\nnew\n"},
      {"over: the newest n - n/2", "1\n2\n3\n4\n5\n", 9, half_up, "3\n4\n5\nnew\n"},
      {"carriage returns go with the line feed", "a\r\nb\r\nc\r\nd\r\n", 4, {}, "c\nd\nnew\n"},
      {"a last line without its line feed", "a\nb\nc", 2, {}, "c\nnew\n"},
      {"keep above n keeps all", "a\nb\n", 1, [](std::size_t) { return std::size_t{99}; }, "a\nb\nnew\n"},
      {"keep nothing", "a\nb\n", 1, [](std::size_t) { return std::size_t{0}; }, "new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path log = dir / "events.jsonl";
    // Truncates, so each case starts from its own content although all use the same log.
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.before;
    auto n = append_lines_locked(log, {"new"}, {.rotate_above = c.rotate_above, .keep = c.keep, .mode = 0644});
    ASSERT_TRUE(n.has_value()) << n.error();
    // Counts the lines appended by the call, not those that a rotation kept or dropped.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(read_all(log), c.after);
  }
  // Nothing but the log and its lock file is left beside it.
  EXPECT_EQ(names(), (std::vector<std::string>{"events.jsonl", "events.jsonl.lock"}));
}

TEST_F(Fs, LockedAppendWritesEveryLineOrSaysWhy) {
  stdfs::path log = dir / "log";
  EXPECT_EQ(append_lines_locked(log, {}).value(), 0u);
  EXPECT_FALSE(stdfs::exists(log));  // nothing to write: not even a lock
  // An empty string is a line too and becomes a lone line feed, so three are counted.
  EXPECT_EQ(append_lines_locked(log, {"one", "two", ""}).value(), 3u);
  EXPECT_EQ(read_all(log), "one\ntwo\n\n");
  struct stat st{};
  // The lock is a file of its own, named after the log with ".lock" added, and it stays after the
  // append.
  ASSERT_EQ(::stat((dir / "log.lock").c_str(), &st), 0);

  auto missing = append_lines_locked(dir / "no" / "log", {"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Two processes appending at once, with and without rotations in between:
// no line is torn, lost (short of what a rotation drops) or reordered.
TEST_F(Fs, LockedAppendFromTwoProcesses) {
  // Two rounds: a limit of 2^40 that is out of reach, and one of 20000. The two writers produce
  // 93780 bytes together, so the second round has to rotate several times.
  for (std::uint64_t rotate_above : {std::uint64_t{1} << 40, std::uint64_t{20000}}) {
    SCOPED_TRACE(rotate_above);
    stdfs::path log = dir / ("shared-" + std::to_string(rotate_above));
    constexpr int kEach = 1000;
    auto writer = [&](char who) {
      for (int i = 0; i < kEach; ++i) {
        std::string line = std::string(1, who) + " " + std::to_string(i) + " " + std::string(40, who);
        // Answers false instead of asserting, because in the child a failed assertion would not
        // reach the parent; its exit status does.
        if (!append_lines_locked(log, {line}, {.rotate_above = rotate_above, .keep = {}, .mode = 0644})) return false;
      }
      return true;
    };
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child only writes and leaves by _exit, so it does not go on to run the rest of the
    // tests.
    if (pid == 0) ::_exit(writer('b') ? 0 : 1);
    EXPECT_TRUE(writer('a'));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string text = read_all(log);
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    std::map<char, std::vector<int>> seen;
    for (std::string_view line : qy::text::split_lines(text)) {
      // "{who} {number} {40 × who}", whole.
      ASSERT_GE(line.size(), 44u) << line;
      char who = line[0];
      // The search starts behind the letter and its space. In "a 17 aaa…" it finds index 4, and
      // the 2 characters from index 2 are the number 17.
      std::size_t space = line.find(' ', 2);
      ASSERT_NE(space, std::string_view::npos) << line;
      ASSERT_EQ(line.substr(space + 1), std::string(40, who)) << line;
      seen[who].push_back(std::stoi(std::string(line.substr(2, space - 2))));
    }
    // A rotation drops the oldest lines, so what is left of each writer must be an unbroken run:
    // it may start late, but no number is missing or out of order.
    for (auto& [who, numbers] : seen)
      for (std::size_t k = 1; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << who;
    // Tells the rounds apart by size: 2^40 is far above four times 93780, while 20000 would need a
    // log of under 5000 bytes.
    if (rotate_above > text.size() * 4) {
      // No rotation: every line of both writers.
      EXPECT_EQ(seen['a'].size(), std::size_t{kEach});
      EXPECT_EQ(seen['b'].size(), std::size_t{kEach});
    } else {
      // The size is checked before the append, so the log may pass the limit by the line just
      // added. A line has at most 47 bytes with its line feed, and the allowance is 120.
      EXPECT_LE(text.size(), rotate_above + 2 * 60);
    }
  }
}

// A link planted at the log or at its lock is never written through, nor
// is a big outside file read into a rotation.
TEST_F(Fs, LockedAppendRefusesLinks) {
  const std::string big(4096, 'o');
  std::ofstream(dir / "outside") << big;
  stdfs::create_symlink(dir / "outside", dir / "a.log");
  // The target does not exist. Opening the lock through this link with creation allowed would make
  // it, which the exists() check below would show.
  stdfs::create_symlink(dir / "made-by-lock", dir / "b.log.lock");
  const std::pair<const char*, const char*> cases[] = {{"a.log", "a symbolic link, not followed"},
                                                       {"b.log", "a symbolic link, not followed"}};
  for (const auto& [name, error] : cases) {
    // The limit of 10 is far below the 4096 bytes outside, so following a.log would also start a
    // rotation of that file.
    auto n = append_lines_locked(dir / name, {"x"}, {.rotate_above = 10, .keep = {}, .mode = 0644});
    ASSERT_FALSE(n.has_value()) << name;
    EXPECT_EQ(n.error(), error) << name;
  }
  EXPECT_EQ(read_all(dir / "outside"), big);
  // A rotation that renamed a new file over the name would leave a plain file here instead of the
  // link.
  EXPECT_TRUE(stdfs::is_symlink(dir / "a.log"));
  EXPECT_FALSE(stdfs::exists(dir / "made-by-lock"));
  // The log is not created either: the refused lock stops the call before the log is touched.
  EXPECT_FALSE(stdfs::exists(dir / "b.log"));
  EXPECT_EQ(FileLock::exclusive(dir / "b.log.lock").error(), "a symbolic link, not followed");
}

TEST_F(Fs, FileLockExcludesASecondHolder) {
  auto first = FileLock::exclusive(dir / "lock");
  ASSERT_TRUE(first.has_value()) << first.error();
  std::atomic<bool> got{false};
  // Opens the same lock file a second time within one process, so the lock has to hold between
  // threads and not only between processes.
  std::thread second([&] {
    auto l = FileLock::exclusive(dir / "lock");
    got = l.has_value();
  });
  // Gives the second thread time to get in wrongly. If it starts late the check below still
  // passes, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  { FileLock gone = std::move(*first); }  // moved out and released
  // Returns only once the second thread has the lock. A lock still held by the object moved from
  // would make it wait for good.
  second.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(FileLock::exclusive(dir / "no" / "lock").error(), "No such file or directory (os error 2)");
}

// ---- private temporary directories ----------------------------------------

TEST_F(Fs, PrivateDirIsOursAndGoesWithItsOwner) {
  std::ofstream(dir / "outside") << "keep me";
  stdfs::path where;
  {
    auto made = PrivateDir::create("stage", dir);
    ASSERT_TRUE(made.has_value()) << made.error();
    where = made->path();
    EXPECT_EQ(where.parent_path(), dir);
    EXPECT_TRUE(where.filename().string().starts_with("stage."));
    // "stage." is 6 characters long and mkdtemp fills in 6 more.
    EXPECT_EQ(where.filename().string().size(), 12u);
    struct stat st{};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Removal has to deal with nested folders, a file and a link, not just an empty directory.
    stdfs::create_directories(where / "a" / "b");
    std::ofstream(where / "a" / "b" / "token") << "secret";
    stdfs::create_symlink(dir / "outside", where / "link");
    // After the move only one object may own the directory, so the source's path is empty. Both
    // are destroyed at the end of the block, and the removal happens once.
    PrivateDir moved = std::move(*made);
    EXPECT_TRUE(made->path().empty());
    EXPECT_EQ(moved.path(), where);
  }
  EXPECT_FALSE(stdfs::exists(where));
  EXPECT_EQ(read_all(dir / "outside"), "keep me");  // a link inside is removed, not followed

  auto kept = PrivateDir::create("kept", dir);
  ASSERT_TRUE(kept.has_value());
  // release hands the path to the caller and ends the ownership, so this directory must still
  // exist when the test looks for it further down.
  stdfs::path released = kept->release();
  EXPECT_TRUE(kept->path().empty());
  // Assigns into an object that has already released its directory, which must leave the released
  // one alone.
  kept = PrivateDir::create("other", dir).value();
  stdfs::path other = kept->path();
  ASSERT_TRUE(kept->remove().has_value());
  EXPECT_TRUE(kept->remove().has_value());  // twice is fine
  EXPECT_FALSE(stdfs::exists(other));
  EXPECT_TRUE(stdfs::is_directory(released));

  // TMPDIR is the default parent.
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may make the pointer from getenv invalid; afterwards old serves
  // only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  auto in_tmp = PrivateDir::create("t");
  // Put back before the assertions, so a failure cannot leave later tests with a TMPDIR that this
  // test's clean-up removes.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(in_tmp.has_value()) << in_tmp.error();
  EXPECT_EQ(in_tmp->path().parent_path(), dir);

  struct Case {
    std::string prefix;
    // Without a value the parent is taken from TMPDIR, as above; each case here gives one.
    std::optional<stdfs::path> parent;
    std::string error;
  } cases[] = {
      {"a/b", dir, "invalid prefix `a/b`"},
      {"", dir, "invalid prefix ``"},
      {std::string("a\0b", 3), dir, std::string("invalid prefix `a\0b`", 20)},
      {"x", dir / "missing", "mkdtemp " + (dir / "missing" / "x.XXXXXX").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = PrivateDir::create(c.prefix, c.parent);
    ASSERT_FALSE(r.has_value());
    // The texts are compared in full. The case with a NUL byte has 20 characters: 15 for "invalid
    // prefix ", 2 backquotes and the 3 bytes of the prefix, so the byte must survive into the
    // message.
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
