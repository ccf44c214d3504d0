// README prints: the FNV-1a simhash against written-out values, and the
// print store's load, stale test, runs, saves, close and failure paths.
#include "harrowell/src/text/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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

using namespace harrowell::text;
namespace kit = harrowell::store_kit;
namespace stdfs = std::filesystem;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

// The wall time these tests assume; file times are set relative to it, so ages come out exact.
constexpr std::int64_t kNow = 1'800'000'000;

// Polls every 5 ms, for at least 10 seconds of sleep before giving up. The runs work on detached
// threads that cannot be joined, so the tests wait for a visible effect instead.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(HarrowellTextPrint, FnvVectors) {
  // With no bytes the loop does not run, so the starting value comes back.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  // With a single word each counter is 1 or -1, so the print is simply that word's hash.
  EXPECT_EQ(of_text("foobar"), (Print{0x85944171f73967e8ull, 1}));
  EXPECT_EQ(of_text("foo bar"), (Print{0, 0}));  // pieces under 4 bytes
  // Majority bits of the three hashes, computed outside this code.
  EXPECT_EQ(of_text("alpha bravo charlie"), (Print{0xa268213995ee2023ull, 3}));
  // Case, punctuation, order and the repeated "alpha" must make no difference: both sides have
  // three words, not four.
  EXPECT_EQ(of_text("Charlie, ALPHA; bravo\nalpha"), of_text("alpha bravo charlie"));
}

TEST(HarrowellTextPrint, OfDir) {
  QY_NEEDS_PROGRAM("git");
  TempDir tmp;
  auto repo = qy::testing::GitRepo::init(tmp.path() / "co");
  repo.commit("one", {{"README.md", "FooBar"}});
  // The same value as for "foobar" above, so the README's capitals are folded before hashing.
  EXPECT_EQ(of_dir(repo.dir()), (Print{0x85944171f73967e8ull, 1}));
  // A bare clone has no working tree, so the README has to come out of the repository's objects.
  auto bare = repo.clone_bare(tmp.path() / "co.git");
  EXPECT_EQ(of_dir(bare.dir()), (Print{0x85944171f73967e8ull, 1}));
  // The parent directory holds the two repositories but no README of its own.
  EXPECT_EQ(of_dir(tmp.path()), (Print{0, 0}));
}

TEST(HarrowellTextStore, StaleAtAWeek) {
  TempDir tmp;
  auto path = tmp.path() / "readmes.json";
  put(path, "{}");
  struct Row {
    // 604800 seconds is 7 * 86400, and the limit itself is still fresh. Age -50 puts the file time
    // after the clock's, which counts as age 0.
    std::int64_t age;
    bool stale;
  } rows[] = {{0, false}, {604800, false}, {604801, true}, {-50, false}};
  for (const auto& r : rows) {
    set_mtime(path, kNow - r.age);
    FakeClock c;
    EXPECT_EQ(Store::create(path, {.clock = c.clock()})->stale(), r.stale) << r.age;
  }
  FakeClock c;
  EXPECT_TRUE(Store::create(tmp.path() / "none.json", {.clock = c.clock()})->stale());
}

TEST(HarrowellTextStore, LoadTable) {
  TempDir tmp;
  auto path = tmp.path() / "readmes.json";
  // Keys under a/ must load and keys under b/ must be refused, each bad entry costing itself
  // alone. "b/long" has seventeen digits, one more than 64 bits hold, while "a/upper" is the
  // largest value that fits.
  put(path,
      R"({"generated":1,"prints":{)"
      R"("a/ok":{"sim":"0123456789abcdef","words":80},)"
      R"("a/plus":{"sim":"+ff","words":50},)"
      R"("a/upper":{"sim":"FFFFFFFFFFFFFFFF","words":4294967297},)"
      R"("b/sign":{"sim":"+","words":80},)"
      R"("b/empty":{"sim":"","words":80},)"
      R"("b/neg":{"sim":"ff","words":-1},)"
      R"("b/hex":{"sim":"xyz","words":80},)"
      R"("b/long":{"sim":"10000000000000000","words":80},)"
      R"("b/float":{"sim":"ff","words":1.5},)"
      R"("b/num":{"sim":255,"words":80},)"
      R"("b/minus":{"sim":"-1","words":80}}})");
  auto s = Store::create(path);
  EXPECT_EQ(s->get("a/ok"), (Print{0x0123456789abcdefull, 80}));
  EXPECT_EQ(s->get("a/plus"), (Print{255, 50}));
  EXPECT_EQ(s->get("a/upper"), (Print{~0ull, 1}));  // low 32 bits
  for (const char* k : {"b/sign", "b/empty", "b/neg", "b/hex", "b/long", "b/float", "b/num", "b/minus"})
    EXPECT_FALSE(s->get(k)) << k;
  // "a/ok" and "a/plus" count, the latter with exactly 50 words; "a/upper" loaded but its count
  // was cut to 1.
  EXPECT_EQ(s->known(), 2u);
}

TEST(HarrowellTextStore, NotJsonAndTooDeep) {
  TempDir tmp;
  // The first text is cut off. The second is well formed but nested 1000 deep, which the parser
  // refuses, so both give the same message and an empty store.
  for (std::string text : {std::string("{\"prints\":"), std::string(1000, '[') + std::string(1000, ']')}) {
    put(tmp.path() / "readmes.json", text);
    testing::internal::CaptureStderr();
    auto s = Store::create(tmp.path() / "readmes.json");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "harrowell: " + (tmp.path() / "readmes.json").string() + " is not JSON, ignoring it\n");
    EXPECT_EQ(s->known(), 0u);
  }
}

TEST(HarrowellTextStore, CloseOrderAndFiftyWords) {
  TempDir tmp;
  // "m/short" sits at distance 0 from sim 0 but has 49 words, one below the minimum, so it must
  // stay out of every result.
  put(tmp.path() / "readmes.json",
      R"({"prints":{"me/own":{"sim":"0","words":90},"z/one":{"sim":"1","words":50},)"
      R"("a/one":{"sim":"2","words":60},"m/short":{"sim":"0","words":49},"b/two":{"sim":"3","words":70},)"
      R"("c/far":{"sim":"ff","words":70}}})");
  auto s = Store::create(tmp.path() / "readmes.json");
  using N = Store::Near;
  // Sims 2 and 1 are each one bit from 0, so the tie goes to the key: "a/one" before "z/one",
  // though the file lists them the other way round. Sim 3 is two bits away, and ff is eight and
  // out of range.
  EXPECT_EQ(s->close(0, 2, "me/own", 10), (std::vector<N>{{"a/one", {2, 60}, 1}, {"z/one", {1, 50}, 1},
                                                           {"b/two", {3, 70}, 2}}));
  EXPECT_EQ(s->close(0, 2, "me/own", 1), (std::vector<N>{{"a/one", {2, 60}, 1}}));
  EXPECT_EQ(s->close(0, 64, "nobody", 10).size(), 5u);  // own key counts when another asks
  // Distance 0 asks for an exact match and must still find one.
  EXPECT_EQ(s->close(0xff, 0, "me/own", 10), (std::vector<N>{{"c/far", {0xff, 70}, 0}}));
  EXPECT_EQ(s->known(), 5u);
  EXPECT_EQ(s->state()["known"], 5);
}

// A spawner whose threads wait for `open` before running the body.
struct Gate {
  // Guards `opened`. The spawned threads hold a pointer to the Gate, so it has to outlive their
  // wait.
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  kit::Spawn spawn() {
    return [this](std::function<void()> body) {
      std::thread([this, body = std::move(body)] {
        {
          std::unique_lock lk(mu);
          // The predicate lets a thread that arrives after open() pass at once, though it missed
          // the notification. The lock is dropped before the body runs.
          cv.wait(lk, [this] { return opened; });
        }
        body();
      }).detach();
    };
  }
  void open() {
    std::lock_guard lk(mu);
    opened = true;
    cv.notify_all();
  }
};

TEST(HarrowellTextStore, StartWhileRunningAndIdleState) {
  TempDir tmp;
  FakeClock c;
  Gate gate;
  std::atomic<int> reads{0};
  // `o` is passed to create by copy, so the same seams and the same read counter serve the second
  // store below.
  Store::Options o{.clock = c.clock(), .spawn = gate.spawn(), .reader = [&](const stdfs::path&) {
                     ++reads;
                     return Print{7, 60};
                   }};
  auto s = Store::create(tmp.path() / "readmes.json", o);
  auto st = s->state();
  EXPECT_EQ(qy::json::dump(st), "{\"cache\":\"" + (tmp.path() / "readmes.json").string() +
                                    "\",\"done\":0,\"elapsed_secs\":null,\"known\":0,\"state\":\"idle\",\"total\":0}");
  Store::start(s, {{"a/1", "/x"}, {"a/2", "/y"}});
  // The first start set "running" before it returned, and the gate holds its thread there, so this
  // call is sure to be ignored: total stays 2, not 3.
  Store::start(s, {{"b/1", "/x"}, {"b/2", "/y"}, {"b/3", "/z"}});
  EXPECT_EQ(s->state()["state"], "running");
  EXPECT_EQ(s->state()["total"], 2);
  // Moved on while the run still waits at the gate. elapsed_secs is measured from the start to the
  // call of state(), so it comes out as exactly 3.
  c.mono += 3;
  gate.open();
  ASSERT_TRUE(eventually([&] { return s->state()["state"] == "done"; }));
  EXPECT_EQ(reads.load(), 2);
  EXPECT_FALSE(s->get("b/1"));
  EXPECT_EQ(s->state()["elapsed_secs"], 3);
  EXPECT_EQ(s->state()["done"], 2);
  // A fresh cache: known keys are not read again; nothing new sets done.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(tmp.path() / "readmes.json"); }));
  // The save stamped the file with the real time. Setting it to the fake clock's time gives age 0,
  // so the next store is fresh whatever the date.
  set_mtime(tmp.path() / "readmes.json", kNow);
  auto fresh = Store::create(tmp.path() / "readmes.json", o);
  ASSERT_FALSE(fresh->stale());
  Store::start(fresh, {{"a/1", "/x"}, {"a/2", "/y"}});
  // With nothing to read, begin_pass reports the two known prints as both done and total.
  // `started` was not set, hence the null, and the read count below stays at 2.
  EXPECT_EQ(qy::json::dump(fresh->state()), "{\"cache\":\"" + (tmp.path() / "readmes.json").string() +
                                               "\",\"done\":2,\"elapsed_secs\":null,\"known\":2,\"state\":\"done\",\"total\":2}");
  EXPECT_EQ(reads.load(), 2);
}

TEST(HarrowellTextStore, StaleStoreReadsEverythingAndSavesFile) {
  TempDir tmp;
  auto path = tmp.path() / "readmes.json";
  put(path, R"({"prints":{"a/1":{"sim":"1","words":1}}})");
  // Eight days is 691200 seconds, past the limit of 604800, so "a/1" is read again although the
  // cache has it.
  set_mtime(path, kNow - 8 * 86400);
  FakeClock c;
  std::atomic<int> reads{0};
  auto s = Store::create(path, {.clock = c.clock(), .reader = [&](const stdfs::path& p) {
                                  ++reads;
                                  return p == "/x" ? Print{0xab, 51} : Print{};
                                }});
  Store::start(s, {{"a/1", "/x"}, {"a/2", "/nope"}});
  // The run's last act is its save, after the state turns "done".
  ASSERT_TRUE(eventually([&] { return stdfs::exists(path) && slurp(path).find("a/2") != std::string::npos; }));
  EXPECT_EQ(reads.load(), 2);
  // The new print has replaced the old "a/1", and the path that gave nothing is saved as zeros
  // rather than left out. `generated` comes from the fake clock.
  EXPECT_EQ(slurp(path), R"({"generated":1800000000,"prints":{"a/1":{"sim":"00000000000000ab","words":51},)"
                         R"("a/2":{"sim":"0000000000000000","words":0}}})");
  EXPECT_EQ(stdfs::directory_iterator(tmp.path())->path(), path);  // no temporary left
}

TEST(HarrowellTextStore, ThousandPrintsSaveAt512AndAtTheEnd) {
  TempDir tmp;
  FakeClock c;
  std::mutex mu;
  std::vector<std::uint64_t> saves;
  // "sub" does not exist yet, so the first save must create it.
  auto s = Store::create(tmp.path() / "sub" / "readmes.json",
                         {.clock = c.clock(),
                          .on_save = [&](std::uint64_t d) {
                            std::lock_guard lk(mu);
                            saves.push_back(d);
                          },
                          .reader = [](const stdfs::path&) { return Print{1, 60}; }});
  Store::Work w;
  // The keys differ but share one path: the reader ignores it, and the store keeps prints by key.
  for (int i = 0; i < 1000; ++i) w.emplace_back("k/" + std::to_string(i), "/d");
  Store::start(s, w);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return saves.size() == 2;
  }));
  // The eighth batch of 64 brings the count to 512 and saves. The last batch has 40 prints and
  // 1000 % 512 = 488 is not below 40, so absorb does not save there and the second save is the one
  // that ends the run.
  EXPECT_EQ(saves, (std::vector<std::uint64_t>{512, 1000}));
  auto doc = qy::json::parse(slurp(tmp.path() / "sub" / "readmes.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["prints"].size(), 1000u);
}

TEST(HarrowellTextStore, SecondStartRacingASaveLeavesAWholeFile) {
  TempDir tmp;
  auto path = tmp.path() / "readmes.json";
  FakeClock c;
  auto s = Store::create(path, {.clock = c.clock(), .reader = [](const stdfs::path&) { return Print{5, 70}; }});
  ASSERT_TRUE(s->stale());  // every start reads its whole list again
  Store::Work w;
  // 600 entries make each run save twice, at 512 and at its end, giving the reader thread more
  // chances to catch a half-written file.
  for (int i = 0; i < 600; ++i) w.emplace_back("k/" + std::to_string(i), "/d");
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, broken{0};
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      // Until the first save there is no file, which is neither whole nor broken.
      if (!stdfs::exists(path, ec)) continue;
      auto doc = qy::json::parse(slurp(path));
      // The first run's save at 512 shows 512 prints; every later one 600.
      (doc && (*doc)["prints"].size() >= 512 ? whole : broken)++;
    }
  });
  for (int round = 0; round < 20; ++round) {
    Store::start(s, w);
    // The store is stale, so start leaves the state at "running" before it returns; a "done" seen
    // here belongs to this run and not to the one before.
    ASSERT_TRUE(eventually([&] { return s->state()["state"] == "done"; }));
    Store::start(s, w);  // lands while the first run's last save may still be written
    ASSERT_TRUE(eventually([&] { return s->state()["state"] == "done"; }));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  // Without this the test would also pass if the reader had not seen a single file.
  EXPECT_GT(whole.load(), 0);
  auto doc = qy::json::parse(slurp(path));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["prints"].size(), 600u);
  auto files = [&] {
    int n = 0;
    for (auto it = stdfs::directory_iterator(tmp.path()); it != stdfs::directory_iterator(); ++it) ++n;
    return n;
  };
  // Polled because the last run turns "done" before its final save, whose temporary may still be
  // there for a moment.
  EXPECT_TRUE(eventually([&] { return files() == 1; }));  // no temporary left behind
}

TEST(HarrowellTextStore, FailedThreadStartPutsStateBack) {
  TempDir tmp;
  FakeClock c;
  auto s = Store::create(tmp.path() / "readmes.json",
                         {.clock = c.clock(),
                          .spawn = [](std::function<void()>) {
                            // Thrown inside start_thread, which catches it and returns false;
                            // begin_pass then puts the earlier progress back.
                            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                          },
                          .reader = [](const stdfs::path&) { return Print{1, 60}; }});
  testing::internal::CaptureStderr();
  Store::start(s, {{"a/1", "/x"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "harrowell: failed to spawn thread\n");
  EXPECT_EQ(s->state()["state"], "idle");
  // The total was already 1 when the launch failed, so 0 shows that the whole progress was
  // restored and not just the state.
  EXPECT_EQ(s->state()["total"], 0);
  EXPECT_TRUE(s->state()["elapsed_secs"].is_null());
}

TEST(HarrowellTextStore, FailedThreadStartTakesALaterStart) {
  TempDir tmp;
  FakeClock c;
  // Captured by reference, so clearing it later changes what the store's spawner does at its next
  // call.
  std::atomic<bool> fail{true};
  auto s = Store::create(tmp.path() / "readmes.json",
                         {.clock = c.clock(),
                          .spawn =
                              [&](std::function<void()> body) {
                                if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                                std::thread(std::move(body)).detach();
                              },
                          .reader = [](const stdfs::path&) { return Print{1, 60}; }});
  testing::internal::CaptureStderr();
  Store::start(s, {{"a/1", "/x"}});
  // Ends the capture and drops the message, which the test before this one checks.
  testing::internal::GetCapturedStderr();
  fail = false;
  // If the failed start had left "running" behind, this call would be ignored and the wait below
  // would time out.
  Store::start(s, {{"a/1", "/x"}});
  ASSERT_TRUE(eventually([&] { return s->state()["state"] == "done"; }));
  // No further wait is needed: run merges its last batch before it sets "done".
  EXPECT_EQ(s->get("a/1"), (Print{1, 60}));
}

}  // namespace
