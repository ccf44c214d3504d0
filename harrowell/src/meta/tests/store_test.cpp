// The metadata store: load, stale test, runs on worker threads with saves,
// ensure, the progress document and the failure paths.
#include "harrowell/src/meta/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "harrowell/tests/support/store_clock.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace {

using harrowell::testing::set_mtime;
using harrowell::testing::FakeClock;

using namespace harrowell::meta;
namespace kit = harrowell::store_kit;
namespace stdfs = std::filesystem;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

// File ages are set by subtracting from this moment, so the fake wall clock has to read the same
// value for the boundary rows to hold.
constexpr std::int64_t kNow = 1'800'000'000;

// Only dir varies with the input, which lets a test tell from an entry which path was read for it.
Meta fake_meta(const stdfs::path& dir) {
  Meta m;
  m.dir = dir.string();
  m.branch = "main";
  m.stamp = "1-0";
  return m;
}

// Holds every reader until `open` is called.
struct Latch {
  std::mutex mu;
  // Serves both sides: the test waits on it for arrivals and the readers wait on it for the
  // opening. That is why both notify all waiters.
  std::condition_variable cv;
  bool opened = false;
  // Counts arrivals and is never lowered, so it is not the number of readers waiting now.
  int inside = 0;
  // Announces the arrival before it sleeps. The flag is tested under the lock, so a reader that
  // arrives after open passes straight through.
  void wait_in() {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return opened; });
  }
  // Gives up after ten seconds and returns false, so too few workers fail the test instead of
  // hanging it.
  bool wait_inside(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  void open() {
    std::lock_guard lk(mu);
    opened = true;
    cv.notify_all();
  }
};

// Polls for about ten seconds, 1000 rounds of 10 ms, and returns false if the run has not finished
// by then.
bool wait_done(const Store& s) {
  for (int i = 0; i < 1000; ++i) {
    if (s.state()["state"] == "done") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The paths need not exist, because the tests that use this list supply their own reader.
Store::Work work_of(int n) {
  Store::Work w;
  for (int i = 0; i < n; ++i) w.emplace_back("o/r" + std::to_string(i), "/srv/r" + std::to_string(i));
  return w;
}

TEST(HarrowellMetaStore, StaleAtTheBoundaryAndLoad) {
  TempDir tmp;
  auto file = tmp.path() / "meta.json";
  // The entry "c/d" is dropped because its dir is a number, while "e/f" is kept without a branch.
  // That leaves two known entries out of three.
  put(file, R"({"generated":1,"repos":{"a/b":{"dir":"/a/b","branch":"m"},"c/d":{"dir":5},"e/f":{"dir":"/e/f"}}})");
  FakeClock fc;
  struct Row {
    // A file exactly 21,600 seconds (six hours) old is still fresh; one second more makes it
    // stale.
    std::int64_t age;
    bool stale;
  } rows[] = {{21600, false}, {21601, true}};
  for (const auto& r : rows) {
    // The time is set before the store is created, since loading happens inside create.
    set_mtime(file, kNow - r.age);
    auto s = Store::create(file, {.clock = fc.clock()});
    EXPECT_EQ(s->stale(), r.stale) << r.age;
    EXPECT_EQ(s->known(), 2u);
    EXPECT_EQ(s->get("a/b")->branch, "m");
    EXPECT_FALSE(s->get("c/d"));
  }
  // A missing file counts as stale, so a first start has a reason to read.
  EXPECT_TRUE(Store::create(tmp.path() / "none.json", {.clock = fc.clock()})->stale());
}

TEST(HarrowellMetaStore, NotJsonLeavesTheStoreEmpty) {
  TempDir tmp;
  auto file = tmp.path() / "meta.json";
  // The text breaks off in the middle of an object, as a partly written file would.
  put(file, "{\"repos\":");
  // Capture has to begin before create, which is where the message is printed.
  testing::internal::CaptureStderr();
  auto s = Store::create(file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "harrowell: " + file.string() + " is not JSON, ignoring it\n");
  EXPECT_EQ(s->known(), 0u);
}

TEST(HarrowellMetaStore, ProgressOfAStoreThatNeverRan) {
  TempDir tmp;
  // One processor still gives two workers, which is the "threads":2 expected in the document.
  auto s = Store::create(tmp.path() / "meta.json", {.processors = 1u});
  // The dump is compared as text, so key order and the explicit nulls of a store that never ran
  // are part of the check.
  EXPECT_EQ(qy::json::dump(s->state()),
            R"({"cache":")" + (tmp.path() / "meta.json").string() +
                R"(","done":0,"elapsed_s":null,"finished_age_s":null,"known":0,"state":"idle","threads":2,"total":0})");
  struct Row {
    std::optional<unsigned> processors;
    unsigned threads;
  } rows[] = {{0u, 2}, {1u, 2}, {3u, 3}, {8u, 8}, {16u, 8}};
  // The count is held between 2 and 8: 0 and 1 give 2, 3 stays 3, and 16 gives 8.
  for (const auto& r : rows) EXPECT_EQ(worker_count(r.processors), r.threads);
}

TEST(HarrowellMetaStore, NothingToReadGoesToDoneAndKeepsTheFirstFinish) {
  TempDir tmp;
  auto file = tmp.path() / "meta.json";
  put(file, R"({"generated":1,"repos":{"a/b":{"dir":"/a/b"},"c/d":{"dir":"/c/d"}}})");
  // A fresh file that already holds both keys is what leaves the start with nothing to read.
  set_mtime(file, kNow);
  FakeClock fc;
  std::atomic<int> reads{0};
  auto s = Store::create(file, {.reader = [&](const stdfs::path& d, bool) { ++reads; return fake_meta(d); },
                                .clock = fc.clock()});
  ASSERT_FALSE(s->stale());
  Store::start(s, {{"a/b", "/a/b"}, {"c/d", "/c/d"}});
  // Five seconds pass between the two starts. An age of 5 below shows that the second start did
  // not move the finish time; had it done so, the age would be 0.
  fc.mono += 5;
  Store::start(s, {{"a/b", "/a/b"}});
  auto st = s->state();
  EXPECT_EQ(st["state"], "done");
  // Both counts are still 2 although the second start named only one key.
  EXPECT_EQ(st["total"], 2u);
  EXPECT_EQ(st["done"], 2u);
  EXPECT_EQ(st["known"], 2u);
  EXPECT_EQ(st["finished_age_s"], 5u);
  // Stays null because no worker run took place, even though the state is done.
  EXPECT_EQ(st["elapsed_s"], nullptr);
  EXPECT_EQ(reads.load(), 0);
}

TEST(HarrowellMetaStore, ThreeRepositoriesOnSixteenProcessors) {
  TempDir tmp;
  Latch latch;
  // Guards the two containers below, which the reader fills from several worker threads.
  std::mutex mu;
  std::set<std::thread::id> readers;
  std::vector<bool> flags;
  auto s = Store::create(tmp.path() / "meta.json",
                         {.reader =
                              [&](const stdfs::path& d, bool commit_for_bare) {
                                {
                                  // The lock is released before the latch. If it were held during
                                  // the wait, the other workers could not get in and the wait for
                                  // three would time out.
                                  std::lock_guard lk(mu);
                                  readers.insert(std::this_thread::get_id());
                                  flags.push_back(commit_for_bare);
                                }
                                latch.wait_in();
                                return fake_meta(d);
                              },
                          .processors = 16u});
  // Sixteen processors are capped at eight, and the document goes on reporting eight although only
  // three repositories are there to read.
  EXPECT_EQ(s->threads(), 8u);
  Store::start(s, work_of(3));
  ASSERT_TRUE(latch.wait_inside(3));  // three workers at once
  auto st = s->state();
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["total"], 3u);
  EXPECT_EQ(st["threads"], 8u);
  // A start while running is dropped, new keys and all.
  Store::start(s, {{"new/key", "/srv/new"}});
  EXPECT_EQ(s->state()["total"], 3u);
  latch.open();
  ASSERT_TRUE(wait_done(*s));
  st = s->state();
  EXPECT_EQ(st["done"], 3u);
  EXPECT_EQ(st["known"], 3u);
  EXPECT_FALSE(s->get("new/key"));
  // Each worker was held at the latch with its first repository, so none could take a second.
  // Three repositories therefore mean three different threads.
  EXPECT_EQ(readers.size(), 3u);
  // A background run passes false for every repository, so the reader is not asked for the commit
  // of a bare one.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false}));
}

TEST(HarrowellMetaStore, SavesEvery1024AndAtTheEnd) {
  TempDir tmp;
  auto file = tmp.path() / "meta.json";
  std::mutex mu;
  std::vector<std::uint64_t> saves;
  auto s = Store::create(file, {.reader = [](const stdfs::path& d, bool) { return fake_meta(d); },
                                .processors = 8u,
                                .on_save = [&](std::uint64_t done) {
                                  std::lock_guard lk(mu);
                                  saves.push_back(done);
                                }});
  Store::start(s, work_of(2100));
  ASSERT_TRUE(wait_done(*s));
  // 2100 repositories pass 1024 and 2048, and the end adds a third save. By the time the state
  // reads done, that last save has been made and reported.
  ASSERT_EQ(saves.size(), 3u);
  // A range and not an exact number, because other workers may finish more repositories before the
  // count for the save is taken.
  EXPECT_GE(saves[0], 1024u);
  EXPECT_LT(saves[0], 2048u);
  EXPECT_GE(saves[1], 2048u);
  EXPECT_LE(saves[1], 2100u);
  EXPECT_EQ(saves[2], 2100u);

  std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with("{\"generated\":")) << text.substr(0, 40);
  // "o/r0" is expected as the first key right after the opening of repos, and "generated" stands
  // before it.
  EXPECT_NE(text.find(",\"repos\":{\"o/r0\":{"), std::string::npos);
  // A second store on the same path sees only what reached the file, so it checks the save and the
  // load together.
  auto again = Store::create(file);
  EXPECT_EQ(again->known(), 2100u);
  EXPECT_EQ(again->get("o/r7"), fake_meta("/srv/r7"));
  // Counts anything beside the cache file, so a temporary file left by one of the saves would show
  // up here.
  std::size_t others = 0;
  for (auto& e : stdfs::directory_iterator(tmp.path())) others += e.path() != file;
  EXPECT_EQ(others, 0u);
}

TEST(HarrowellMetaStore, EnsureReadsABareRepositoryWithItsCommit) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto up = qy::testing::GitRepo::init(tmp.path() / "up");
  up.commit("first");
  auto bare = up.clone_bare(tmp.path() / "b.git");
  // The cache directory does not exist yet; ensure has to create it for the reload at the end to
  // find the entry. No reader is supplied, so the repository is really read.
  auto s = Store::create(tmp.path() / "cache" / "meta.json");
  Meta m = s->ensure("o/b", bare.dir());
  ASSERT_TRUE(m.commit);
  EXPECT_EQ(m.commit->sha, up.rev());
  EXPECT_EQ(s->get("o/b"), m);
  // A single ensure is not a run: it adds to known but leaves the state idle and both counters at
  // zero.
  auto st = s->state();
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["done"], 0u);
  EXPECT_EQ(st["total"], 0u);
  EXPECT_EQ(st["known"], 1u);
  EXPECT_EQ(Store::create(tmp.path() / "cache" / "meta.json")->get("o/b"), m);
}

TEST(HarrowellMetaStore, FailedThreadStartKeepsTheOldState) {
  TempDir tmp;
  std::atomic<int> calls{0};
  kit::Spawn flaky = [&](std::function<void()> body) {
    // Only the first call fails, with the error that std::thread itself throws when no more
    // threads can be started.
    if (calls++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // The thread is detached, so the test can learn of the end only by polling the state.
    std::thread(std::move(body)).detach();
  };
  auto s = Store::create(tmp.path() / "meta.json",
                         {.reader = [](const stdfs::path& d, bool) { return fake_meta(d); }, .spawn = flaky});
  testing::internal::CaptureStderr();
  Store::start(s, work_of(5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "harrowell: failed to spawn thread\n");
  // The document must match that of a store that never ran, with no trace of the five
  // repositories. The thread count comes from the store because it depends on the machine.
  EXPECT_EQ(qy::json::dump(s->state()),
            R"({"cache":")" + (tmp.path() / "meta.json").string() + R"(","done":0,"elapsed_s":null,)" +
                R"("finished_age_s":null,"known":0,"state":"idle","threads":)" + std::to_string(s->threads()) +
                R"(,"total":0})");
  // A later start is taken.
  Store::start(s, work_of(5));
  ASSERT_TRUE(wait_done(*s));
  EXPECT_EQ(s->known(), 5u);
}

TEST(HarrowellMetaStore, ThrowingReaderDoesNotEndTheRun) {
  TempDir tmp;
  auto s = Store::create(tmp.path() / "meta.json", {.reader = [](const stdfs::path& d, bool) -> Meta {
                                                      // One of the three repositories fails, and the other
                                                      // two must still be read and stored.
                                                      if (d == "/srv/r1") throw std::runtime_error("boom");
                                                      return fake_meta(d);
                                                    }});
  Store::start(s, work_of(3));
  ASSERT_TRUE(wait_done(*s));
  EXPECT_EQ(s->known(), 2u);
  // The failed repository counts as done but not as known, so a run reaches its total even when
  // some reads fail.
  EXPECT_EQ(s->state()["done"], 3u);
}

// The save of a store whose directory takes no new files, run as a user
// the directory refuses (root writes anywhere, so as root the save runs in
// a child that drops to nobody).
TEST(HarrowellMetaStore, SaveIntoReadOnlyDirectoryKeepsTheOldFile) {
  TempDir tmp;
  auto dir = tmp.path() / "cache";
  stdfs::create_directories(dir);
  auto file = dir / "meta.json";
  // The modes set next let another user reach the directory and read this file, but not create
  // anything beside it.
  put(file, "{\"generated\":1,\"repos\":{}}");
  ::chmod(file.c_str(), 0644);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0555);
  // Returns true if ensure keeps its entry in memory when the save fails. The file on disk lists
  // no repositories, so a known count of 1 can only come from ensure.
  auto attempt = [&] {
    auto s = Store::create(file, {.reader = [](const stdfs::path& d, bool) { return fake_meta(d); }});
    s->ensure("o/r", "/srv/r");
    return s->known() == 1;
  };
  if (::geteuid() == 0) {
    // A process that drops root cannot take it back, so the drop happens in a child and the test
    // process keeps its rights.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because after setuid the process may no longer change it. Code 3
      // means the drop failed, and code 1 that the attempt did. _exit leaves without running
      // destructors, so the child does not clean up what the parent still uses.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked before the exit code is read, since a child killed by a signal has none.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_TRUE(attempt());
  }
  ::chmod(dir.c_str(), 0755);
  // The old content must survive byte for byte. Write permission was restored just before, as
  // entries cannot be removed from a directory without it.
  EXPECT_EQ(slurp(file), "{\"generated\":1,\"repos\":{}}");
  // A failed save must not leave a partial file behind either.
  std::size_t others = 0;
  for (auto& e : stdfs::directory_iterator(dir)) others += e.path() != file;
  EXPECT_EQ(others, 0u);
}

}  // namespace
