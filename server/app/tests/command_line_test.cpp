#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "server/app/tests/run_batch.hpp"
#include "tests/support/support.hpp"

namespace {

using quillory::testing::run_batch;

}  // namespace

TEST(BatchCommandLine, ExitStatuses) {
  qy::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"cids"}, 2, "", "Index a spool's pastes by CID"},
      {{"split", "--unit", "Word"}, 2, "", "Error: invalid value 'Word' for '--unit <UNIT>'"},
      {{"cids", "help", "index"}, 0, "Write index.jsonl rows for every paste", ""},
      {{"profiles"}, 0, "[\n  {\n    \"name\": \"notebooklm\",", ""},
      {{"cids", "resolve", "x", "--spool", dir.path().string()}, 1, "",
       "Error: invalid input: \"no paste or CID 'x' in " + dir.path().string() + "\"\n"},
  };
  for (const auto& c : cases) {
    auto out = run_batch(c.args);
    EXPECT_EQ(out.status.code, c.status) << c.args[0] << ": " << out.err.bytes;
    EXPECT_TRUE(out.out.bytes.starts_with(c.out_starts)) << out.out.bytes;
    EXPECT_TRUE(out.err.bytes.starts_with(c.err_starts)) << out.err.bytes;
    if (c.out_starts.empty()) EXPECT_EQ(out.out.bytes, "");
  }
}

TEST(BatchCommandLine, BlankSpoolSettingWritesNothing) {
  qy::testing::TempDir dir;
  const std::string src = (dir.path() / "src.jsonl").string();
  {
    std::ofstream(src) << "{\"id\":\"r1\",\"ipfs_cid\":\"bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54\"}\n";
  }
  auto env = qy::proc::Environment().set("UUCP_SPOOL", "");
  auto out = run_batch({"import-refs", src}, env);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err.bytes, "Error: invalid input: \"no destination spool: pass --spool or set UUCP_SPOOL\"\n");
  EXPECT_EQ(out.out.bytes, "");
  auto cids = run_batch({"cids", "index"}, qy::proc::Environment().set("UUCP_SPOOL", " "));
  EXPECT_EQ(cids.status.code, 1);
  EXPECT_EQ(cids.err.bytes, "Error: invalid input: \"no spool: pass --spool or set UUCP_SPOOL\"\n");
}

TEST(BatchCommandLine, UnwritableStandardOutputFails) {
  qy::proc::Command cmd("/bin/sh", {"-c", "exec \"$0\" profiles > /dev/full", QL_QUILLORY_BIN});
  auto out = qy::proc::run(cmd, {.stdin_data = std::nullopt, .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->err.bytes, "Error: invalid input: \"write standard output: No space left on device (os error 28)\"\n");
}

TEST(BatchCommandLine, NonUtf8ArgumentIsAUsageError) {
  auto out = run_batch({"cids", "resolve", std::string("\xff\xfe")});
  EXPECT_EQ(out.status.code, 2);
  EXPECT_TRUE(out.err.bytes.starts_with("Error: invalid UTF-8 was detected in an argument")) << out.err.bytes;
}

TEST(BatchCommandLine, SplitArchiveAndSeedThroughTheProgram) {
  qy::testing::TempDir dir;
  qy::proc::Command split(QL_QUILLORY_BIN, {"split", "-c", "8", "-i", "-"});
  auto out = qy::proc::run(split, {.stdin_data = std::string("one two\nthree four\n"),
                                   .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->err.bytes;
  EXPECT_EQ(out->out.bytes,
            "unit: byte | chunk_size: 8 | overlap: 0 | split_mode: word | profile: custom | chunks: 3 | words: 4 | "
            "est_tokens: 6\n\n===== chunk 1 / 3 =====\none two\n\n===== chunk 2 / 3 =====\nthree \n"
            "\n===== chunk 3 / 3 =====\nfour\n");
  EXPECT_TRUE(out->err.bytes.starts_with("mem after read_input: ")) << out->err.bytes;

  const std::string missing = (dir.path() / "missing.zip").string();
  auto archive = run_batch({"archive", missing});
  EXPECT_EQ(archive.status.code, 1);
  EXPECT_EQ(archive.err.bytes, "Error: invalid input: \"Failed to read file: No such file or directory (os error 2)\"\n");
  EXPECT_EQ(archive.out.bytes, "");

  std::filesystem::create_directories(dir.path() / "services.d");
  std::ofstream(dir.path() / "services.d" / "app.conf") << "location / { proxy_pass http://127.0.0.1:9000/; }\n";
  auto seed = run_batch({"seed-web-tiles", "--dirs", (dir.path() / "services.d").string()},
                        qy::proc::Environment().set("UUCP_SPOOL", "").set("HOME", dir.path().string()));
  EXPECT_EQ(seed.status.code, 1);
  EXPECT_EQ(seed.err.bytes, "Error: invalid input: \"no destination spool: pass --spool or set UUCP_SPOOL\"\n");
  EXPECT_EQ(seed.out.bytes, "");
}

TEST(BatchCommandLine, EndlessInputsStopAtTheInputLimit) {
  // /dev/zero has no size to check first: the cap holds while reading.
  auto env = qy::proc::Environment().set("INPUT_LIMIT", "1M");
  auto archive = run_batch({"archive", "/dev/zero"}, env);
  EXPECT_EQ(archive.status.code, 1);
  EXPECT_EQ(archive.err.bytes, "Error: invalid input: \"Failed to read file: file is larger than 1048576 bytes\"\n");
  auto split = run_batch({"split", "--input", "/dev/zero"}, env);
  EXPECT_EQ(split.status.code, 1);
  EXPECT_EQ(split.err.bytes, "Error: invalid input: \"/dev/zero: file is larger than 1048576 bytes\"\n");
}
