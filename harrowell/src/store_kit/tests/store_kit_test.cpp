/*
 * Checks the store_kit helpers one at a time, from the stale limit to the seconds count. The file
 * tests work in a TempDir, and the stale test sets the modification time by hand and passes `now`
 * in, so the real clock plays no part. Standard error is captured where a message, or its absence,
 * belongs to the expected result. The thread tests use spawners that throw or run the body inline,
 * so they need no waiting.
 */
#include "harrowell/src/store_kit/store_kit.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "tests/support/support.hpp"
#include "harrowell/tests/support/store_clock.hpp"

namespace {

using harrowell::testing::set_mtime;

namespace kit = harrowell::store_kit;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

TEST(HarrowellStoreKit, StaleAtTheBoundary) {
  TempDir tmp;
  auto file = tmp.path() / "meta.json";
  put(file, "{}");
  const std::int64_t now = 1'800'000'000;
  struct Row {
    // The limit itself is still fresh: 21600 > 21600 is false, 21601 > 21600 is true. Age -50 is a
    // file dated 50 seconds after `now`, which counts as age 0.
    std::int64_t age;
    bool stale;
  } rows[] = {{21600, false}, {21601, true}, {0, false}, {-50, false}};
  for (const auto& r : rows) {
    set_mtime(file, now - r.age);
    EXPECT_EQ(kit::is_stale(file, now, 21600), r.stale) << r.age;
  }
  EXPECT_TRUE(kit::is_stale(tmp.path() / "missing.json", now, 21600));
}

TEST(HarrowellStoreKit, LenientLoad) {
  TempDir tmp;
  // `value` and `message` are separate because the last row fails the UTF-8 check before any
  // parsing, so it gives nothing and prints nothing.
  struct Row {
    const char* name;
    std::string bytes;
    bool value;
    bool message;
  } rows[] = {
      {"ok.json", R"({"repos":{}})", true, false},
      {"bad.json", "{not json", false, true},
      {"deep.json", std::string(200, '[') + std::string(200, ']'), false, true},
      {"latin1.json", "{\"a\":\"\xff\"}", false, false},
  };
  for (const auto& r : rows) {
    auto p = tmp.path() / r.name;
    put(p, r.bytes);
    testing::internal::CaptureStderr();
    auto v = kit::load_cache(p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v.has_value(), r.value) << r.name;
    EXPECT_EQ(err, r.message ? "harrowell: " + p.string() + " is not JSON, ignoring it\n" : "") << r.name;
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kit::load_cache(tmp.path() / "none.json"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HarrowellStoreKit, DocumentKeepsGeneratedFirst) {
  kit::CacheDocument doc(1700000000, "repos");
  doc.add("b/x", "{\"n\":1}");
  // The quote in the key must come out escaped, while the value is copied in unchanged.
  doc.add("a\"q", "null");
  EXPECT_EQ(doc.finish(), R"({"generated":1700000000,"repos":{"b/x":{"n":1},"a\"q":null}})");
  kit::CacheDocument empty(0, "repos");
  EXPECT_EQ(empty.finish(), R"({"generated":0,"repos":{}})");
}

TEST(HarrowellStoreKit, SaveReplacesWholeAndLeavesNoTemporary) {
  TempDir tmp;
  // The directory "cache" does not exist yet; the first save has to make it, with the mode checked
  // below.
  auto file = tmp.path() / "cache" / "meta.json";
  ASSERT_TRUE(kit::save_cache(file, "{\"a\":1}"));
  ASSERT_TRUE(kit::save_cache(file, "{\"b\":2}"));
  EXPECT_EQ(slurp(file), "{\"b\":2}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t n = 0;
  // Counts every entry other than the cache file, so a leftover temporary of any name shows.
  for (auto& e : std::filesystem::directory_iterator(file.parent_path())) n += e.path() != file;
  EXPECT_EQ(n, 0u);
}

TEST(HarrowellStoreKit, ThreadStartFailureIsReported) {
  kit::Spawn failing = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  bool ran = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kit::start_thread(failing, [&] { ran = true; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "harrowell: failed to spawn thread\n");
  EXPECT_FALSE(ran);

  // A body that throws ends its thread quietly.
  kit::Spawn inline_spawn = [](std::function<void()> body) { body(); };
  // The wrapper swallows the exception before it reaches start_thread's own catch, so the start is
  // still reported as true.
  EXPECT_TRUE(kit::start_thread(inline_spawn, [] { throw std::runtime_error("boom"); }));
}

TEST(HarrowellStoreKit, SecondsSince) {
  auto t0 = kit::Instant{} + std::chrono::seconds(100);
  EXPECT_EQ(kit::seconds_since(std::nullopt, t0), nullptr);
  EXPECT_EQ(kit::seconds_since(t0, t0 + std::chrono::milliseconds(2999)), 2u);
}

}  // namespace
