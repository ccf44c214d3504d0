// The built forgewen program, driven as a user would, with a fake cargo
// first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"
#include "tools/forgewen/build_runner.hpp"

namespace {

namespace fs = std::filesystem;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::TempDir;

// Digest of the bytes "bin-a" that the fake cargo writes; a freshly built artifact is named by it.
const std::string kBinA = "6cc2a364a95a65cf49ced5d82ac286aac899efe8f6b970769ecd465f10450bea";

void put_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  qy::testing::put(file, bytes);
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// A run that cannot start, passes the 60 seconds or ends without an exit code comes back as status
// -1 with empty texts, so the caller's status check fails.
Ran run_program(const fs::path& cwd, const FakeBin& bin, std::vector<std::string> args) {
  qy::proc::Command cmd(FORGEWEN_PROGRAM, std::move(args));
  cmd.cwd = cwd;
  // substr(5) cuts the leading "PATH=", because set takes the name and the value apart.
  cmd.env.set("PATH", bin.path_env().substr(5));
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = qy::proc::run(cmd, opts);
  if (!r || !r->status.code) return {};
  return {*r->status.code, r->out.bytes, r->err.bytes};
}

TEST(forgewen_program, BuildThenCacheHit) {
  TempDir dir;
  FakeBin bin;
  bin.add("cargo", FakeProgram(FakeReply().writes_file("target/release/a", "bin-a")));
  put_file(dir.path() / "w/a/Cargo.toml", "[package]\nname=\"a\"\n");
  put_file(dir.path() / "w/a/src/main.rs", "fn main() {}\n");

  // The cache root, build root and workspace are relative to dir, the child's working directory,
  // and the report shows the build root as typed.
  Ran first = run_program(dir.path(), bin, {".h", ".f", "w"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "flurn build complete: 1 crate built\n"
                       "  a -> \".f/" + kBinA + "\"\n"
                       "events -> .f/build-events.jsonl\n"
                       "crate states -> .f/crate-states.json\n");
  EXPECT_EQ(bin.calls("cargo").size(), 1u);

  // The program reached this crate through the relative path "w", yet its key must match a digest
  // taken through the absolute path, so the spelling of the path may not enter the digest.
  auto digest = forgewen::build_runner::BuildRunner::source_digest((dir.path() / "w/a").string());
  ASSERT_TRUE(digest);
  Ran second = run_program(dir.path(), bin, {".h", ".f", "w"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "flurn build complete: 1 crate built\n"
                        "  a -> \".f/crate:a:" + *digest + "\"\n"
                        "events -> .f/build-events.jsonl\n"
                        "crate states -> .f/crate-states.json\n");
  // The count covers both runs: still 1 means the second never started cargo, although its report
  // also says "1 crate built".
  EXPECT_EQ(bin.calls("cargo").size(), 1u);
}

TEST(forgewen_program, DefaultsAndTheTopCrate) {
  TempDir dir;
  FakeBin bin;
  // With no arguments the top crate gets no name from its path and is called "unknown", whatever
  // its manifest says, so its program has to lie under that name.
  bin.add("cargo", FakeProgram(FakeReply().writes_file("target/release/unknown", "bin-a")));
  put_file(dir.path() / "Cargo.toml", "[package]\nname=\"top\"\n");
  put_file(dir.path() / "src/main.rs", "fn main() {}\n");
  Ran r = run_program(dir.path(), bin, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "flurn build complete: 1 crate built\n"
                   "  unknown -> \".forgewen/" + kBinA + "\"\n"
                   "events -> .forgewen/build-events.jsonl\n"
                   "crate states -> .forgewen/crate-states.json\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".hoardel/blobs"));
  auto calls = bin.calls("cargo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(fs::path(calls[0].cwd), fs::canonical(dir.path()));
}

TEST(forgewen_program, RefusesArgumentsThatAreNotUtf8) {
  TempDir dir;
  FakeBin bin;
  // A lone 0xE9 byte is not valid UTF-8; the message shows it as the four characters \xE9.
  Ran r = run_program(dir.path(), bin, {".h", "caf\xE9", "w"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: argument \"caf\\xE9\" is not valid UTF-8\n");
  EXPECT_FALSE(fs::exists(dir.path() / ".h"));
}

}  // namespace
