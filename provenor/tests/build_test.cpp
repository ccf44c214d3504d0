#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/build.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace qy::provenor {
namespace {

using qy::testing::FakeProgram;
using qy::testing::FakeReply;

// The names are relative, so lean reads and writes in its working directory, which is the run's
// own folder.
const std::vector<std::string> kBuildArgs = {"-o", "Post.olean", "Post.lean"};

std::string slurp(const std::filesystem::path& p) {
  // A file that can't be opened reads as an empty string, so comparing it with expected content
  // fails instead of throwing.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The keys name the cache directories on disk, so a changed hash would leave all earlier entries
// unused. Later tests spell some of these values out as directory names.
TEST(ProvenorBuildKey, Vectors) {
  // Checked against two independent SipHash-1-3 implementations.
  EXPECT_EQ(build_key(""), "30406ea523c53def");
  EXPECT_EQ(build_key("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(build_key("theorem t : 1 = 1 := rfl\n"), "a7c7f8178cc2b5c3");
}

class ProvenorBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "work" / "out");
    std::filesystem::create_directories(dir_.path() / "work" / "builds");
    // A temporary path may lead through a symlink, while a process sees its resolved working
    // directory; without canonical the comparisons with the recorded cwd could fail.
    app_.work = std::filesystem::canonical(dir_.path() / "work");
    app_.build_writable = {bin_.root()};
    app_.version = "v";
    app_.permits = std::make_shared<Permits>(2);
    app_.keys = std::make_shared<KeyLocks>();
    app_.helper = PROVENOR_PROGRAM;
  }
  void use(const FakeProgram& lean) { app_.lean = bin_.add("lean", lean); }
  qy::testing::TempDir dir_;
  qy::testing::FakeBin bin_;
  App app_;
};

TEST_F(ProvenorBuild, PathValue) {
  // The build's directory leads, and configured entries follow in order and unaltered, so the
  // spaces around "b" survive.
  EXPECT_EQ(path_value(app_, "/w/out/k"), "/w/out/k");
  app_.lean_path = {"/opt/mathlib", " b "};
  EXPECT_EQ(path_value(app_, "/w/out/k"), "/w/out/k:/opt/mathlib: b ");
}

TEST_F(ProvenorBuild, SecondBuildOfASourceIsCached) {
  use(FakeProgram().on(kBuildArgs, FakeReply()
                                       .prints("Post.lean:1:0: warning: declaration uses 'sorry'\n")
                                       .prints_err("error: from stderr\n")
                                       .writes_file("Post.olean", "OLEAN-BYTES")));
  app_.lean_path = {"/opt/mathlib"};
  const std::string source = "theorem t : 1 = 1 := rfl\n";
  auto first = compile(app_, source);
  ASSERT_TRUE(first) << first.error();
  const auto dir = app_.work / "out" / "a7c7f8178cc2b5c3";
  EXPECT_EQ(first->dir, dir);
  EXPECT_TRUE(first->ok);
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->olean_bytes, 11u);
  std::vector<Diagnostic> diags = {{1, 0, "warning", "declaration uses 'sorry'"}, {0, 0, "error", "from stderr"}};
  EXPECT_EQ(first->diagnostics, diags);
  EXPECT_EQ(slurp(dir / "Post.lean"), source);

  EXPECT_EQ(slurp(dir / "Post.olean"), "OLEAN-BYTES");

  auto calls = bin_.calls("lean");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), kBuildArgs);
  // A folder of its own, removed once the result is in the cache.
  EXPECT_EQ(calls[0].cwd.rfind((app_.work / "builds").string() + "/a7c7f8178cc2b5c3.", 0), 0u) << calls[0].cwd;
  // The path starts with the run's temporary folder, not with the cache directory the result later
  // moves to.
  EXPECT_EQ(calls[0].getenv("LEAN_PATH"), calls[0].cwd + ":/opt/mathlib");
  EXPECT_EQ(calls[0].getenv("TMPDIR"), calls[0].cwd);
  EXPECT_FALSE(std::filesystem::exists(calls[0].cwd));

  auto second = compile(app_, source);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->cached);
  EXPECT_TRUE(second->ok);
  // A cache hit reports no time and no diagnostics, although the first build had two; the size is
  // still given.
  EXPECT_EQ(second->millis, 0u);
  EXPECT_TRUE(second->diagnostics.empty());
  EXPECT_EQ(second->olean_bytes, 11u);
  EXPECT_EQ(bin_.calls("lean").size(), 1u);

  // One byte more is another source, in another directory.
  auto other = compile(app_, source + "\n");
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->cached);
  EXPECT_NE(other->dir, dir);
  EXPECT_EQ(bin_.calls("lean").size(), 2u);
}

TEST_F(ProvenorBuild, AFailedBuildIsBuiltAgain) {
  use(FakeProgram().on(kBuildArgs, FakeReply().prints("Post.lean:3:8: error: unknown identifier 'x'\n").exits(1)));
  // A compile error is a result, not a failure of compile: the value is there with ok false. It
  // isn't reused either, so two rounds make two runs.
  for (int i = 0; i < 2; ++i) {
    auto b = compile(app_, "x");
    ASSERT_TRUE(b) << b.error();
    EXPECT_FALSE(b->ok);
    EXPECT_FALSE(b->cached);
    EXPECT_EQ(b->olean_bytes, 0u);
    ASSERT_EQ(b->diagnostics.size(), 1u);
    EXPECT_EQ(b->diagnostics[0].severity, "error");
  }
  EXPECT_EQ(bin_.calls("lean").size(), 2u);
}

TEST_F(ProvenorBuild, ExitZeroWithoutCompiledFileIsNotOk) {
  // The reply exits with 0 but writes no Post.olean, so the exit code alone must not make a build
  // ok.
  use(FakeProgram().on(kBuildArgs, FakeReply()));
  auto b = compile(app_, "");
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->ok);
  EXPECT_EQ(b->dir, app_.work / "out" / "30406ea523c53def");
}

TEST_F(ProvenorBuild, TimeOutLeavesNoBuildBehind) {
  use(FakeProgram().on(kBuildArgs, FakeReply().sleeps(std::chrono::seconds(5))));
  // With a limit of 0 seconds the five-second sleep is already over time, so the test needn't wait
  // for it. Unlike a compile error, this comes back as an error, with neither a run folder nor a
  // cache entry left.
  app_.timeout = 0;
  auto b = compile(app_, "s");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "timed out after 0s (raise --timeout for a heavier file)");
  EXPECT_TRUE(std::filesystem::is_empty(app_.work / "builds"));
  EXPECT_FALSE(std::filesystem::exists(app_.work / "out" / build_key("s")));
}

// Every case starts from a good entry, spoils it one way, and expects a rebuild that restores
// "GOOD" and can then be served from the cache.
TEST_F(ProvenorBuild, AnEntryThatDoesNotMatchItsRecordIsAMiss) {
  use(FakeProgram().on(kBuildArgs, FakeReply().writes_file("Post.olean", "GOOD")));
  const std::string source = "theorem t : 1 = 1 := rfl\n";
  const auto dir = build_dir(app_, source);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"olean changed", [&] { qy::testing::put(dir / "Post.olean", "FORGED"); }},
      {"olean grown", [&] { qy::testing::put(dir / "Post.olean", "GOOD!"); }},
      {"olean gone", [&] { std::filesystem::remove(dir / "Post.olean"); }},
      {"olean a link", [&] {
         // The link leads to a file that exists, so merely opening the path would succeed; the
         // entry must be refused all the same.
         std::filesystem::remove(dir / "Post.olean");
         std::filesystem::create_symlink(dir / "record", dir / "Post.olean");
       }},
      {"no record", [&] { std::filesystem::remove(dir / "record"); }},
      {"record of another olean", [&] {
         // Here the size in the record is changed from 4 to 6 to agree with "FORGED", so comparing
         // sizes wouldn't notice. The replaced text, "olean_bytes":4 with its quotes, is 15
         // characters long.
         qy::testing::put(dir / "Post.olean", "FORGED");
         auto r = slurp(dir / "record");
         auto at = r.find("\"olean_bytes\":4");
         ASSERT_NE(at, std::string::npos) << r;
         qy::testing::put(dir / "record", r.replace(at, 15, "\"olean_bytes\":6"));
       }},
      {"record not JSON", [&] { qy::testing::put(dir / "record", "{"); }},
      {"planted without a build", [&] {
         // Source and compiled file are both in place under the right key, but no build wrote a
         // record for them.
         std::filesystem::remove_all(dir);
         std::filesystem::create_directories(dir);
         qy::testing::put(dir / "Post.lean", source);
         qy::testing::put(dir / "Post.olean", "FORGED");
       }},
  };
  std::size_t runs = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto built = compile(app_, source);
    ASSERT_TRUE(built) << built.error();
    ++runs;
    k.spoil();
    auto again = compile(app_, source);
    ASSERT_TRUE(again) << again.error();
    ++runs;
    EXPECT_FALSE(again->cached);
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(slurp(dir / "Post.olean"), "GOOD");
    auto third = compile(app_, source);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->cached);
    // Cleared so that the next case's first compile really runs; a hit there would break both the
    // case and the count of two runs per case.
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(bin_.calls("lean").size(), runs);
}

TEST_F(ProvenorBuild, DirectoryFailure) {
  use(FakeProgram().on(kBuildArgs, FakeReply().writes_file("Post.olean", "X")));
  // This remove works only on an empty directory, which out still is before any build. The regular
  // file put in its place then makes creating the entry fail.
  std::filesystem::remove(app_.work / "out");
  std::ofstream(app_.work / "out") << "not a directory";
  auto b = compile(app_, "");
  ASSERT_FALSE(b);
  // Only the start is compared, because the rest is the system's message.
  EXPECT_EQ(b.error().rfind((app_.work / "out" / "30406ea523c53def").string() + ": ", 0), 0u) << b.error();
}

TEST_F(ProvenorBuild, AToolchainThatCannotStartIsTheRunsFailure) {
  app_.lean = (dir_.path() / "no-such-lean").string();
  auto b = compile(app_, "s");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "spawn " + app_.lean + ": No such file or directory (os error 2)");
  // A bare name is tried as well as an absolute path; both must give the same kind of message.
  app_.lean = "provenor-no-such-lean";
  EXPECT_EQ(compile(app_, "s").error(), "spawn provenor-no-such-lean: No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_empty(app_.work / "builds"));
}

// A run decides how deep its folder goes: deeper than we have descriptors.
TEST(ProvenorRemoveTree, AnyDepthAndNoLinkFollowed) {
  qy::testing::TempDir dir;
  const auto top = dir.path() / "top";
  std::filesystem::create_directories(top);
  std::filesystem::create_directories(dir.path() / "outside");
  qy::testing::put(dir.path() / "outside" / "keep", "kept");
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  // Built through descriptors because 3000 levels of "d/" make a path of about 6000 bytes, over
  // Linux's PATH_MAX of 4096. Each round closes the parent, so the depth costs the test no
  // descriptors.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0);
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
    // Six levels, from i = 0 to 2500, also get a file and a link to the outside folder. Had the
    // removal followed a link, "keep" would be gone.
    if (i % 500 == 0) {
      ASSERT_EQ(::symlinkat((dir.path() / "outside").c_str(), at, "link"), 0);
      ::close(::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
  }
  ::close(at);
  EXPECT_TRUE(remove_tree(top));
  EXPECT_FALSE(std::filesystem::exists(top));
  EXPECT_EQ(slurp(dir.path() / "outside" / "keep"), "kept");
  EXPECT_TRUE(remove_tree(top));  // nothing there: nothing left
}

TEST(ProvenorBuildJson, KeysInOrder) {
  Build b;
  b.dir = "/tmp/dazu-provenor/out/30406ea523c53def";
  b.millis = 12;
  b.olean_bytes = 5;
  b.ok = true;
  b.diagnostics = {{1, 2, "info", "m"}};
  // The default nlohmann object sorts its keys, so the exact text doesn't depend on the order in
  // which build_json sets them.
  EXPECT_EQ(build_json(b).dump(),
            R"({"action":"build","cached":false,"diagnostics":[{"column":2,"line":1,"message":"m","severity":"info"}],)"
            R"("lean":"/tmp/dazu-provenor/out/30406ea523c53def","millis":12,"module":"Post","ok":true,"olean_bytes":5})");
  // An empty declarations array is still written out, and sorts between "cached" and
  // "diagnostics"; the call without one leaves the key out.
  EXPECT_NE(build_json(b, nlohmann::json::array()).dump().find(R"("cached":false,"declarations":[],"diagnostics")"),
            std::string::npos);
}

}  // namespace
}  // namespace qy::provenor
