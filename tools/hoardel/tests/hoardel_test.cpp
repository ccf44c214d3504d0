/*
 * Exercises the report layouts, the Cache class and the built hoardel program. The cache tests
 * work in a temporary directory and look at the files on disk as well as at the returned values,
 * since the on-disk layout is part of what callers share. The program tests go through
 * run_hoardel, which starts the real executable and captures its status and both output streams.
 * The expected system messages are the Linux texts and error numbers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"
#include "tools/hoardel/cache.hpp"
#include "tools/hoardel/report.hpp"

namespace {

namespace fs = std::filesystem;
using qy::testing::put;
using qy::testing::slurp;
using qy::testing::TempDir;

const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of "abc".
const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// directory_iterator gives no fixed order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Covers no cause, one cause and several, with line breaks inside a cause in both indented
// layouts.
TEST(hoardel_report, Layouts) {
  struct Case {
    hoardel::Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"no built binary found", {}}, "Error: no built binary found\n"},
      {{"create cache root \".hoardel\"", {"File exists (os error 17)"}},
       "Error: create cache root \".hoardel\"\n\nCaused by:\n    File exists (os error 17)\n"},
      {{"m", {"outer", "two\nlines", "inner"}},
       "Error: m\n\nCaused by:\n    0: outer\n    1: two\n       lines\n    2: inner\n"},
      {{"m", {"first\nsecond"}}, "Error: m\n\nCaused by:\n    first\n    second\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hoardel::report(c.error), c.text);
}

TEST(hoardel_cache, CreateMakesRootAndBlobs) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path() / "a" / "b");
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/blobs"));
  // A second open of the same root is fine.
  EXPECT_TRUE(hoardel::Cache::create(dir.path() / "a" / "b"));
}

// A plain file stands where a directory is needed: once as the root itself, once as "blobs" inside
// a good root. Each must fail at its own step, which the differing messages show.
TEST(hoardel_cache, CreateRefusals) {
  TempDir dir;
  put(dir.path() / "file", "x");
  fs::create_directories(dir.path() / "r");
  put(dir.path() / "r/blobs", "x");
  struct Case {
    fs::path root;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir.path() / "file", "create cache root \"" + (dir.path() / "file").string() + "\""},
      {dir.path() / "r", "create cache blobs dir \"" + (dir.path() / "r/blobs").string() + "\""},
  };
  for (const auto& c : cases) {
    auto cache = hoardel::Cache::create(c.root);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message, c.message);
    EXPECT_EQ(cache.error().causes, std::vector<std::string>{"File exists (os error 17)"});
  }
}

// Stores each blob twice: the second call takes the path where the name already exists and must
// still give the same digest.
TEST(hoardel_cache, StoreAndLoad) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path() / "c");
  ASSERT_TRUE(cache);
  struct Case {
    std::string bytes;
    std::string digest;
  };
  const std::vector<Case> cases = {{"", kEmptyDigest}, {"abc", kAbcDigest}};
  for (const auto& c : cases) {
    auto first = cache->store(c.bytes);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, c.digest);
    auto second = cache->store(c.bytes);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, c.digest);
    EXPECT_EQ(slurp(dir.path() / "c/blobs" / c.digest), c.bytes);
    auto loaded = cache->load(c.digest);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, c.bytes);
  }
  // One file per blob, and no temporary left in the root.
  EXPECT_EQ(names_in(dir.path() / "c/blobs"), (std::vector<std::string>{kAbcDigest, kEmptyDigest}));
  // The root lists only "blobs", which shows that store removed its temporaries after linking
  // them.
  EXPECT_EQ(names_in(dir.path() / "c"), std::vector<std::string>{"blobs"});
}

// Blobs are opened with mode 0666 and the umask takes bits away: 0666 without 022 leaves 0644.
TEST(hoardel_cache, BlobModeFollowsUmask) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path());
  ASSERT_TRUE(cache);
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  mode_t old = ::umask(022);
  auto d = cache->store("abc");
  ::umask(old);
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "blobs" / kAbcDigest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Plants other bytes under the digest of "abc": store must succeed on the name alone and leave the
// file as it was.
TEST(hoardel_cache, ExistingBlobIsNeverRewritten) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path());
  ASSERT_TRUE(cache);
  put(dir.path() / "blobs" / kAbcDigest, "something else");
  auto d = cache->store("abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kAbcDigest);
  EXPECT_EQ(slurp(dir.path() / "blobs" / kAbcDigest), "something else");
}

// Separates a miss, which is a success holding nullopt, from a name that exists but cannot be read
// as a file, which is an error.
TEST(hoardel_cache, LoadMissingAndDirectory) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path());
  ASSERT_TRUE(cache);
  auto missing = cache->load("crate:a:00");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A directory passes the stat check in load, so the failure comes from the read that follows.
  fs::create_directories(dir.path() / "blobs/crate:d:00");
  auto d = cache->load("crate:d:00");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "read cache blob \"" + (dir.path() / "blobs/crate:d:00").string() + "\"");
  EXPECT_EQ(d.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});
}

// The Cache object outlives its directories here. store does not recreate them, so opening the
// temporary fails, yet the message names the blob's final path.
TEST(hoardel_cache, StoreIntoVanishedRootFails) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path() / "c");
  ASSERT_TRUE(cache);
  fs::remove_all(dir.path() / "c");
  auto d = cache->store("abc");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "write cache blob \"" + (dir.path() / "c/blobs" / kAbcDigest).string() + "\"");
  EXPECT_EQ(d.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});
}

// The key and the digest are two names for one file, so a load by key gives the stored bytes
// without a second copy.
TEST(hoardel_cache, KeyLinksToBlob) {
  TempDir dir;
  auto cache = hoardel::Cache::create(dir.path());
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->store("abc"));
  ASSERT_TRUE(cache->link_key("crate:a:11", kAbcDigest));
  auto hit = cache->load("crate:a:11");
  ASSERT_TRUE(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ(**hit, "abc");
  // An existing key name is left alone.
  put(dir.path() / "blobs/crate:b:22", "old");
  // Success here means only that the name exists: the key keeps its old content and is not tied to
  // the digest.
  ASSERT_TRUE(cache->link_key("crate:b:22", kAbcDigest));
  EXPECT_EQ(slurp(dir.path() / "blobs/crate:b:22"), "old");
}

// A status of -1 stands for a run that gave no exit code, so it cannot match an expected status.
struct Ran {
  int status = -1;
  std::string out, err;
};

// The working directory is set for the child because the default root ".hoardel" is relative to
// it. The 30-second limit keeps a hung program from blocking the tests.
Ran run_hoardel(const fs::path& cwd, std::vector<std::string> args) {
  qy::proc::Command cmd(HOARDEL_PROGRAM, std::move(args));
  cmd.cwd = cwd;
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(cmd, opts);
  // A run that could not be made and one that ended without an exit code both come back as the
  // default Ran.
  if (!r || !r->status.code) return {};
  return {*r->status.code, r->out.bytes, r->err.bytes};
}

// The second round finds the directories in place and must print the same line with status 0.
TEST(hoardel_program, DefaultRootTwice) {
  TempDir dir;
  for (int i = 0; i < 2; ++i) {
    Ran r = run_hoardel(dir.path(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "cache root: \".hoardel\"\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / ".hoardel/blobs"));
}

// A file named ".hoardel" blocks the default root, so the run without arguments gets as far as
// creating it and ends with 1. The malformed argument ends with 2 before the cache is touched.
TEST(hoardel_program, Failures) {
  TempDir dir;
  put(dir.path() / ".hoardel", "");
  struct Case {
    std::vector<std::string> args;
    int status;  // 2: an argument no reading takes; 1: a failure
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 1, "Error: create cache root \".hoardel\"\n\nCaused by:\n    File exists (os error 17)\n"},
      {{"caf\xE9"}, 2, "Error: argument \"caf\\xE9\" is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_hoardel(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Quotes and backslashes are escaped in the printed line only; the directory on disk carries the
// raw name.
TEST(hoardel_program, QuotedRootAndExtraArgumentsRefused) {
  TempDir dir;
  Ran r = run_hoardel(dir.path(), {"we\"ird\\root"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "cache root: \"we\\\"ird\\\\root\"\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "we\"ird\\root/blobs"));
  // A word past the root is refused, and nothing is made.
  Ran extra = run_hoardel(dir.path(), {"other", "--ignored", "x"});
  // The surplus word is refused before Cache::create runs, so "other" must not exist afterwards.
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "Error: unexpected argument \"--ignored\": takes at most 1\n");
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

}  // namespace
