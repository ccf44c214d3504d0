/*
 * Checks the command line from outside, by running the built program, and once from inside, by
 * calling main with chosen streams. The outside tests compare exit status, standard output and
 * standard error exactly, so a stray line on either stream fails them. The inside test exists for
 * a stream that refuses data, which is simplest to supply as an open FILE.
 */
#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "queravel/cli/front.hpp"
#include "tests/support/support.hpp"

namespace queravel {
namespace {

struct Ran {
  int code;
  std::string out, err;
};

// The built program, run as a user would, in a fresh root without a token.
Ran queravel_cmd(std::vector<std::string> args, const std::filesystem::path& root) {
  qy::proc::Command cmd(QUERAVEL_PROGRAM, std::move(args));
  // The environment is replaced and not extended, so a token or root set in the developer's shell
  // does not reach the program.
  cmd.env = qy::proc::Environment::only({{"QUERAVEL_ROOT", root.string()},
                                         {"HOME", (root / "home").string()},
                                         {"PATH", (root / "bin").string()}});
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(20);
  auto r = qy::proc::run(cmd, ro);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {-1, "", ""};
  return {r->status.code.value_or(-1), r->out.bytes, r->err.bytes};
}

TEST(Front, HelpAndExitStatuses) {
  qy::testing::TempDir root;
  // The text is taken from the linked function and then expected from the separate program, so
  // both must be built from the same sources.
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with("queravel \u2014 the queravel, activity trace"));
  EXPECT_TRUE(help.ends_with("\nKnown verbs: all, activity, bigfiles, queue, register, tile\n"));
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 17);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // A help word counts anywhere after the verb, even behind a flag and its value, but "--helpme"
  // is no help word, so the stray x is reported instead. In the tile case "a b" is split at its
  // blank and b is left over. 2026-02-30 has the right form but is no real day.
  const Case cases[] = {
      {{}, 2, "", help},
      {{"help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--help"}, 0, help, ""},
      {{"verbs"}, 0, help, ""},
      {{"queue", "--limit", "5", "help"}, 0, help, ""},
      {{"queue", "-h"}, 0, help, ""},
      {{"nosuch"}, 1, "",
       "queravel nosuch: unknown operation: nosuch (known: all, activity, bigfiles, queue, "
       "register, tile)\n"},
      {{"queue", "x", "--helpme"}, 1, "", "queravel queue: unexpected argument: x\n"},
      {{"tile", "--name", "a b"}, 1, "", "queravel tile: unexpected argument: b\n"},
      {{"queue", "--date", "2026-02-30", "--rerender"}, 1, "",
       "queravel queue: bad date 2026-02-30: expected YYYY-MM-DD\n"},
  };
  for (const auto& c : cases) {
    const Ran r = queravel_cmd(c.args, root.path());
    // The case without arguments has no first word to use as its label.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(Front, RerenderWritesTheGoldenWithoutAToken) {
  qy::testing::TempDir root;
  const auto watch = root.path() / "data/repo-watch";
  ASSERT_TRUE(qy::fs::make_dirs(watch));
  // The stored snapshot is the only input placed in the root; the report must come from it alone.
  ASSERT_TRUE(qy::fs::write_atomic(watch / "2026-11-24.json",
                                   *qy::fs::read_file(QUERAVEL_FIXTURES "/2026-11-24.json")));
  const auto report = root.path() / "tasks/2026-11-24-mcp-rust-update-queue/QUEUE.md";
  // The same options are given twice, as flags and as one JSON object broken into two words after
  // a comma. The front joins the words with a blank, and since that blank falls between two
  // members the text is still valid JSON.
  for (const auto& args : {std::vector<std::string>{"queue", "--rerender", "--date", "2026-11-24"},
                           std::vector<std::string>{"queue", R"({"rerender":true,)",
                                                    R"("date":"2026-11-24"})"}}) {
    const Ran r = queravel_cmd(args, root.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n"
              "  \"counts\": {\n"
              "    \"behind_upstream\": 2,\n"
              "    \"fetch_failed\": 2,\n"
              "    \"forks\": 3,\n"
              "    \"head_moved\": 1,\n"
              "    \"local_mirror\": 4,\n"
              "    \"no_mirror\": 2,\n"
              "    \"open_prs\": 19,\n"
              "    \"recent_forks\": 3,\n"
              "    \"referenced\": 1,\n"
              "    \"repos_with_prs\": 3,\n"
              "    \"selected\": 6\n"
              "  },\n"
              "  \"date\": \"2026-11-24\",\n"
              "  \"queue\": \"" + report.string() + "\"\n"
              "}\n");
    // The two fallbacks differ on purpose: if both files were unreadable, equal fallbacks would
    // let the comparison pass.
    EXPECT_EQ(qy::fs::read_file(report).value_or(""),
              qy::fs::read_file(QUERAVEL_FIXTURES "/QUEUE-2026-11-24.md").value_or("?"));
    // Without this the second round could pass on the report left by the first.
    std::filesystem::remove(report);
  }
}

TEST(Front, AFullStandardOutputIsAnError) {
  qy::testing::TempDir root;
  const auto watch = root.path() / "data/repo-watch";
  ASSERT_TRUE(qy::fs::make_dirs(watch));
  ASSERT_TRUE(qy::fs::write_atomic(watch / "2026-11-24.json",
                                   *qy::fs::read_file(QUERAVEL_FIXTURES "/2026-11-24.json")));
  // main runs inside the test process here, so the root has to be set in this process's own
  // environment, and the guard limits that to this test.
  qy::testing::ScopedEnv env;
  env.set("QUERAVEL_ROOT", root.path().string());
  // /dev/full can be opened like any file but fails writes with "no space left". The short answer
  // fits in the stream's buffer, so the failure can first appear at the flush.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::FILE* err = std::tmpfile();
  const int code = main({"queravel", "queue", "--rerender", "--date", "2026-11-24"}, full, err);
  std::fclose(full);
  EXPECT_EQ(code, 1);
  // The stream was last written to; it must be repositioned before it may be read.
  std::rewind(err);
  char buf[256] = {};
  // One byte less than the zeroed buffer is read, so the text stays terminated.
  std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  // The rest of the line is the system's own error text, so only the fixed beginning is compared.
  EXPECT_TRUE(std::string(buf).starts_with("queravel queue: write standard output: ")) << buf;
}

}  // namespace
}  // namespace queravel
