// The GitHub facts store: load and stale test, runs in chunks on two
// workers with retries and pauses (real curl against the stand-in, pauses
// through the sleeper), ensure, gone, the progress document and saves.
#include "harrowell/src/github/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <regex>
#include <system_error>
#include <thread>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/github/github_standin.hpp"
#include "tests/support/support.hpp"
#include "harrowell/tests/support/store_clock.hpp"

namespace {

using harrowell::testing::set_mtime;
using harrowell::testing::FakeClock;

using namespace harrowell::github;
namespace kit = harrowell::store_kit;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using qy::testing::Answer;
using qy::testing::GithubStandin;
using qy::testing::put;
using qy::testing::ScopedEnv;
using qy::testing::slurp;
using qy::testing::TempDir;

// A file written during a test gets the real time as its modification time. Starting the fake
// clock at the real time keeps such a file's age near zero, which FreshStoreFetchesOnlyUnseenKeys
// needs for its store not to be stale.
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

// The stand-in's GraphQL side: answers each batch from its query (keys
// whose name starts with "gone" are null), counts the aliases per request
// and the requests under way at once. `fail` may turn a request into an
// error answer by its number (from 0) and its keys.
struct Hub {
  GithubStandin hub;
  std::mutex mu;
  std::vector<std::size_t> aliases;
  // `inside` is the number of requests being answered now, `most` the highest it has reached, and
  // `requests` the total, which also numbers them.
  std::atomic<int> inside{0}, most{0}, requests{0};
  std::chrono::milliseconds delay{0};
  std::function<std::optional<Answer>(int n, const std::vector<std::string>& keys)> fail;
  // Called while the request still counts as under way, so a test can block an answer for as long
  // as it wants the run to last.
  std::function<void()> hold;

  Hub() {
    hub.graphql([this](const std::string& body) {
      int n = requests++;
      int now = ++inside;
      int seen = most.load();
      // Raises `most` to `now` if it is lower. When the exchange fails, `seen` is reloaded with
      // the current value, so the loop ends as soon as another thread has stored something at
      // least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::string q = qy::json::parse(body)->at("query").get<std::string>();
      // Picks the alias number, owner and name out of the query text, so the answer can use the
      // same aliases. It is static so that the pattern is compiled once.
      static const std::regex clause(R"re(a(\d+): repository\(owner:"([^"]*)", name:"([^"]*)"\))re");
      std::vector<std::string> keys;
      nlohmann::json data = nlohmann::json::object();
      for (std::sregex_iterator it(q.begin(), q.end(), clause), end; it != end; ++it) {
        std::string owner = (*it)[2], name = (*it)[3];
        keys.push_back(owner + "/" + name);
        // The star count is the length of the name, which gives a value the tests can predict:
        // "r7" has 2 stars and "abc" has 3.
        if (name.starts_with("gone"))
          data["a" + (*it)[1].str()] = nullptr;
        else
          data["a" + (*it)[1].str()] = {{"stargazerCount", name.size()}, {"forkCount", 1}};
      }
      // The first request reports 4000 left, the second 3999, so a test can tell which answer the
      // store took its allowance from.
      data["rateLimit"] = {{"remaining", 4000 - n}};
      {
        // The lock is released before `hold` and `delay`, so a blocked request does not keep the
        // other worker or `sorted_aliases` waiting.
        std::lock_guard lk(mu);
        aliases.push_back(keys.size());
      }
      if (hold) hold();
      if (delay.count()) std::this_thread::sleep_for(delay);
      // The count drops after the wait, which is what makes overlapping requests visible in
      // `most`.
      --inside;
      // Failures are decided last, so a request that is answered with an error has already been
      // counted and its aliases recorded.
      if (fail)
        if (auto a = fail(n, keys)) return *a;
      return Answer{200, nlohmann::json{{"data", data}}.dump()};
    });
  }
  // With two workers the order of arrival varies, so the sizes are compared sorted.
  std::vector<std::size_t> sorted_aliases() {
    std::lock_guard lk(mu);
    auto v = aliases;
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Stands in for the store's pauses: a duration is written down and the call returns at once, so a
// test with 45-second pauses takes no such time. The function refers to this object, which must
// outlive the store's threads.
struct Sleeps {
  std::mutex mu;
  std::vector<long> ms;
  std::function<void(std::chrono::milliseconds)> fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      ms.push_back(static_cast<long>(d.count()));
    };
  }
  std::vector<long> sorted() {
    std::lock_guard lk(mu);
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v;
  }
};

class GithubStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env.unset(v);
    env.set("TMPDIR", tmp.path().string());
  }
  // Builds a new store on the same cache file, so a second call in a test acts like a restart of
  // the service.
  std::shared_ptr<Store> make(std::optional<std::string> token = "tok") {
    Store::Options o;
    o.api = Api{hub.hub.root(), {}};
    o.clock = clock.clock();
    o.sleep = sleeps.fn();
    return Store::create(file, std::move(token), std::move(o));
  }
  static void wait_done(const std::shared_ptr<Store>& s) {
    // Polls for at most 2000 times 10 ms, about 20 seconds. The assertion after it reports a run
    // that never ended, but it leaves only this helper, not the test that called it.
    for (int i = 0; i < 2000 && s->state()["state"] == "running"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(s->state()["state"], "running");
  }
  static std::vector<std::string> keys(std::size_t n, const std::string& prefix = "k/r") {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
  }
  ScopedEnv env;
  TempDir tmp;
  // Built from `tmp`, which must therefore stay declared above it. The "cache" directory is not
  // created here; tests that write the file themselves create it first.
  stdfs::path file = tmp.path() / "cache" / "github.json";
  Hub hub;
  Sleeps sleeps;
  FakeClock clock{kNow};
};

TEST_F(GithubStore, LoadStaleAndGone) {
  stdfs::create_directories(file.parent_path());
  put(file, R"({"generated":1,"repos":{"a/x":{"stars":5},"b/y":{"stars":-1},"c/z":{"stars":1.5},)"
            R"("d/w":{"forks":1},"e/v":{"stars":3,"language":"C","pushed":"2026-01-01","archived":true,)"
            R"("size_kb":4,"description":"x","fetched":9,"forks":2}},"missing":{"b/x":5,"a/y":9,"c/q":"x"}})");
  // Exactly 604800 seconds old is still fresh; one second more, set further down, is stale.
  set_mtime(file, kNow - 604800);
  auto s = make();
  EXPECT_FALSE(s->stale());
  // Two of the five entries load: a negative count, a fraction and a missing star count are each
  // dropped without harming their neighbours. A gone key whose time is not a number is kept, with
  // time 0.
  EXPECT_EQ(s->known(), 2u);
  EXPECT_EQ(s->missing_count(), 3u);
  Gh a;
  a.stars = 5;
  EXPECT_EQ(s->get("a/x"), a);
  Gh e{3, 2, "2026-01-01", true, "C", 4, "x", 9};
  EXPECT_EQ(s->get("e/v"), e);
  EXPECT_EQ(s->get("b/y"), std::nullopt);
  using Gone = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(s->gone(), (Gone{{"a/y", 9}, {"b/x", 5}, {"c/q", 0}}));
  set_mtime(file, kNow - 604801);
  // A new store is made because staleness is judged when the store is created, not when it is
  // asked.
  EXPECT_TRUE(make()->stale());
  stdfs::remove(file);
  EXPECT_TRUE(make()->stale());
  put(file, "{nope");
  ::testing::internal::CaptureStderr();
  auto bad = make();
  // A damaged cache file costs a warning and its contents, but the store still comes up, empty.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "harrowell: " + file.string() + " is not JSON, ignoring it\n");
  EXPECT_EQ(bad->known(), 0u);
}

TEST_F(GithubStore, NoToken) {
  auto s = make(std::nullopt);
  EXPECT_EQ(qy::json::dump(s->state()),
            R"({"cache":")" + file.string() +
                R"(","done":0,"elapsed_s":null,"error":null,"finished_age_s":null,"known":0,"missing":0,)"
                R"("rate_remaining":null,"state":"idle","threads":2,"token":false,"total":0})");
  // A start without a token ends at once in its own state, with the advice as its error and no
  // total; nothing is sent.
  Store::start(s, keys(3));
  auto st = s->state();
  EXPECT_EQ(st["state"], "no-token");
  EXPECT_EQ(st["error"], "no GitHub token: set GITHUB_TOKEN, or log in with `gh auth login`");
  EXPECT_EQ(st["total"], 0u);
  EXPECT_EQ(s->ensure("k/r0"), std::nullopt);
  EXPECT_EQ(hub.requests.load(), 0);
}

TEST_F(GithubStore, HundredTwentyKeysInThreeChunksOnTwoWorkers) {
  // Long enough for both workers to have a request open at the same time, which the check of
  // `most` needs.
  hub.delay = 300ms;
  auto s = make();
  auto list = keys(118);
  list.push_back("k/gone1");
  list.push_back("k/gone2");
  Store::start(s, list);
  EXPECT_EQ(s->state()["total"], 120u);
  wait_done(s);
  // 120 keys split into 50, 50 and 20.
  EXPECT_EQ(hub.sorted_aliases(), (std::vector<std::size_t>{20, 50, 50}));
  EXPECT_EQ(hub.most.load(), 2);
  // One 60 ms pause per chunk, including the last.
  EXPECT_EQ(sleeps.sorted(), (std::vector<long>{60, 60, 60}));
  auto st = s->state();
  EXPECT_EQ(st["state"], "done");
  EXPECT_EQ(st["error"], nullptr);
  // The total falls from 120 to 118 at the end, because the two gone keys no longer count;
  // otherwise `done` could not reach it.
  EXPECT_EQ(st["total"], 118u);
  EXPECT_EQ(st["done"], 118u);
  EXPECT_EQ(st["known"], 118u);
  EXPECT_EQ(st["missing"], 2u);
  EXPECT_EQ(st["token"], true);
  EXPECT_EQ(st["finished_age_s"], 0);
  using Gone = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(s->gone(), (Gone{{"k/gone1", std::uint64_t(kNow)}, {"k/gone2", std::uint64_t(kNow)}}));
  Gh r7;
  r7.stars = 2;
  r7.forks = 1;
  r7.fetched = static_cast<std::uint64_t>(kNow);
  EXPECT_EQ(s->get("k/r7"), r7);
  // The saved file loads back the same facts and gone keys.
  std::string text = slurp(file);
  // The keys are sorted, so "k/r0" is the first repository in the file.
  EXPECT_TRUE(text.starts_with("{\"generated\":" + std::to_string(kNow) + ",\"repos\":{\"k/r0\":{")) << text.substr(0, 80);
  EXPECT_NE(text.find(",\"missing\":{\"k/gone1\":" + std::to_string(kNow) + ",\"k/gone2\":"), std::string::npos);
  auto again = make();
  EXPECT_EQ(again->known(), 118u);
  EXPECT_EQ(again->get("k/r7"), r7);
  EXPECT_EQ(again->gone(), s->gone());
}

TEST_F(GithubStore, ThirtyKeysOnOneWorker) {
  hub.delay = 100ms;
  auto s = make();
  Store::start(s, keys(30));
  wait_done(s);
  // A single chunk gives a second worker nothing to do, so no two requests overlap despite the
  // delay.
  EXPECT_EQ(hub.sorted_aliases(), (std::vector<std::size_t>{30}));
  EXPECT_EQ(hub.most.load(), 1);
  EXPECT_EQ(s->state()["rate_remaining"], 4000u);
}

TEST_F(GithubStore, TwoFailuresThenSuccessPauseFourAndEight) {
  hub.fail = [](int n, const std::vector<std::string>&) -> std::optional<Answer> {
    if (n < 2) return Answer{500, "boom"};
    return std::nullopt;
  };
  auto s = make();
  Store::start(s, keys(5));
  wait_done(s);
  // The pause doubles from 4 to 8 seconds between the attempts; the 60 ms follows the chunk that
  // finally succeeded. The earlier failures leave no error behind.
  EXPECT_EQ(sleeps.sorted(), (std::vector<long>{60, 4000, 8000}));
  EXPECT_EQ(s->state()["state"], "done");
  EXPECT_EQ(s->state()["error"], nullptr);
  EXPECT_EQ(s->known(), 5u);
}

TEST_F(GithubStore, RateLimitedChunkPausesFortyFiveAndIsGivenUp) {
  hub.fail = [](int, const std::vector<std::string>&) -> std::optional<Answer> { return Answer{403, "slow"}; };
  auto s = make();
  Store::start(s, keys(10));
  wait_done(s);
  EXPECT_EQ(hub.requests.load(), 3);
  // Three attempts have two pauses between them. There is none after the last attempt, nor the 60
  // ms pause, because the chunk was given up.
  EXPECT_EQ(sleeps.sorted(), (std::vector<long>{45000, 45000}));
  auto st = s->state();
  EXPECT_EQ(st["state"], "partial");
  EXPECT_EQ(st["error"], "rate limited (HTTP 403): slow");
  EXPECT_EQ(st["total"], 0u);
  EXPECT_EQ(st["done"], 0u);
}

TEST_F(GithubStore, OneChunkGivenUpIsPartialTheRestDone) {
  hub.fail = [](int, const std::vector<std::string>& keys) -> std::optional<Answer> {
    // Key 55 falls into the second chunk, keys 50 to 59, so the first chunk of 50 succeeds and the
    // ten others are given up together.
    if (std::find(keys.begin(), keys.end(), "k/r55") != keys.end()) return Answer{502, "down"};
    return std::nullopt;
  };
  auto s = make();
  Store::start(s, keys(60));
  wait_done(s);
  auto st = s->state();
  EXPECT_EQ(st["state"], "partial");
  EXPECT_EQ(st["error"], "HTTP 502: down");
  EXPECT_EQ(st["total"], 50u);
  EXPECT_EQ(st["done"], 50u);
  EXPECT_EQ(s->get("k/r55"), std::nullopt);
  // A later run with nothing failing fetches the rest and ends done.
  hub.fail = {};
  Store::start(s, keys(60));
  wait_done(s);
  EXPECT_EQ(s->state()["state"], "done");
  EXPECT_EQ(s->state()["error"], nullptr);
  EXPECT_EQ(s->known(), 60u);
}

TEST_F(GithubStore, FreshStoreFetchesOnlyUnseenKeys) {
  stdfs::create_directories(file.parent_path());
  put(file, R"({"generated":1,"repos":{"a/x":{"stars":5}},"missing":{"g/one":3}})");
  auto s = make();
  ASSERT_FALSE(s->stale());
  clock.mono = 1500;
  // One key is known, listed twice, and the other is gone, so there is nothing to fetch. The state
  // goes straight to done, with a total of 1 for the single distinct known key. No run began, so
  // there is no elapsed time.
  Store::start(s, {"a/x", "g/one", "a/x"});
  auto st = s->state();
  EXPECT_EQ(st["state"], "done");
  EXPECT_EQ(st["total"], 1u);
  EXPECT_EQ(st["done"], 1u);
  EXPECT_EQ(st["finished_age_s"], 0);
  EXPECT_EQ(st["elapsed_s"], nullptr);
  EXPECT_EQ(hub.requests.load(), 0);
  clock.mono = 1510;
  Store::start(s, {"a/x"});
  EXPECT_EQ(s->state()["finished_age_s"], 10);  // the first finish stays
  Store::start(s, {"a/x", "n/new", "g/one"});
  wait_done(s);
  // Of the three keys, only the new one is put into the request.
  EXPECT_EQ(hub.sorted_aliases(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(s->known(), 2u);
}

TEST_F(GithubStore, StartWhileRunningChangesNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  hub.hold = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  };
  auto s = make();
  Store::start(s, keys(3));
  auto before = s->state();
  ASSERT_EQ(before["state"], "running");
  Store::start(s, keys(80, "z/q"));
  // The whole document can be compared because the held request keeps the progress still and the
  // fake clock does not move.
  EXPECT_EQ(s->state(), before);
  {
    // The flag is set under the waiter's mutex, so the change cannot slip in between its check and
    // its sleep and leave the notification unheard.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  wait_done(s);
  // The second list was dropped, not queued: just the first three keys arrive, from one request.
  EXPECT_EQ(s->known(), 3u);
  EXPECT_EQ(hub.requests.load(), 1);
}

TEST_F(GithubStore, EnsureAtTheWeekBoundary) {
  stdfs::create_directories(file.parent_path());
  // One second short of a week, so the first `ensure` answers from the store. Moving the clock by
  // one second makes the age exactly 604800, and that already causes a request.
  const std::int64_t fetched = kNow - 604799;
  put(file, R"({"generated":1,"repos":{"o/abc":{"stars":1,"fetched":)" + std::to_string(fetched) + "}}}");
  auto s = make();
  ASSERT_FALSE(s->stale());
  Gh old;
  old.stars = 1;
  old.fetched = static_cast<std::uint64_t>(fetched);
  EXPECT_EQ(s->ensure("o/abc"), old);
  EXPECT_EQ(hub.requests.load(), 0);
  clock.unix = kNow + 1;
  hub.fail = [](int n, const std::vector<std::string>&) -> std::optional<Answer> {
    if (n == 0) return Answer{500, "x"};
    return std::nullopt;
  };
  // The caller gets nothing rather than the old facts when the refresh fails, though `get` still
  // returns them.
  EXPECT_EQ(s->ensure("o/abc"), std::nullopt);  // failed refresh
  EXPECT_EQ(s->get("o/abc"), old);
  Gh fresh;
  fresh.stars = 3;
  fresh.forks = 1;
  fresh.fetched = static_cast<std::uint64_t>(kNow + 1);
  EXPECT_EQ(s->ensure("o/abc"), fresh);
  EXPECT_EQ(hub.requests.load(), 2);
  EXPECT_EQ(s->get("o/abc"), fresh);
  EXPECT_EQ(s->state()["rate_remaining"], 3999u);
  // A successful `ensure` writes the cache file itself; no separate `save` is needed.
  EXPECT_NE(slurp(file).find("\"stars\":3"), std::string::npos);
  EXPECT_EQ(s->ensure("o/gone"), std::nullopt);  // gone: not recorded by ensure
  EXPECT_EQ(s->missing_count(), 0u);
  EXPECT_EQ(s->ensure("bad key"), std::nullopt);
  // The three requests are the failed refresh, the good one and the gone key. The malformed key
  // sent none.
  EXPECT_EQ(hub.requests.load(), 3);
}

TEST_F(GithubStore, FailedThreadStartPutsTheStateBack) {
  Store::Options o;
  o.api = Api{hub.hub.root(), {}};
  o.clock = clock.clock();
  o.sleep = sleeps.fn();
  // Throws what std::thread throws when the system has no threads left. `start` must catch it and
  // leave the running state again, or later starts would be ignored.
  o.spawn = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  auto s = Store::create(file, "tok", std::move(o));
  ::testing::internal::CaptureStderr();
  Store::start(s, keys(3));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "harrowell: failed to spawn thread\n");
  auto st = s->state();
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["error"], "failed to spawn thread");
  EXPECT_EQ(st["elapsed_s"], nullptr);
  EXPECT_EQ(hub.requests.load(), 0);
}

// Root writes anywhere, so as root the save runs in a child that drops to nobody.
TEST_F(GithubStore, SaveIntoReadOnlyDirectoryKeepsTheOldFile) {
  auto dir = file.parent_path();
  stdfs::create_directories(dir);
  const std::string old = R"({"generated":1,"repos":{"a/x":{"stars":5}},"missing":{}})";
  // The file has to be written before the directory loses its write permission.
  put(file, old);
  ::chmod(file.c_str(), 0644);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0555);
  auto attempt = [&] {
    auto s = make();
    s->save();
    // Finding the one repository shows that the file could be read, so the save that follows has
    // real facts to write, and that the failed save returned normally.
    return s->known() == 1;
  };
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is dropped first, since after `setuid` the process may no longer change it. Exit
      // code 3 tells a failed drop from a failed attempt. `_exit` ends the child without running
      // the parent's cleanup, which would remove the shared temporary directory.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_TRUE(attempt());
  }
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(slurp(file), old);
  std::size_t others = 0;
  // Counts whatever is in the directory besides the cache file, so a temporary file left by the
  // failed save would show.
  for (auto& e : stdfs::directory_iterator(dir)) others += e.path() != file;
  EXPECT_EQ(others, 0u);
}

}  // namespace
