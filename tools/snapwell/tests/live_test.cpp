// The built snapwell run on real processes: usage, recording a live child,
// missing processes and unwritable output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"
#include "tools/snapwell/snapwell.hpp"

namespace fs = std::filesystem;
using qy::testing::slurp;
using qy::testing::TempDir;

namespace {

const std::string kUsageText =
    "usage: snapwell --pid <PID> | --cmd <CMD> [-o output.jsonl] [-d seconds]\n"
    "\n"
    "Records a process's system call registers from /proc/<pid>/syscall.\n"
    "Output: JSONL with one register snapshot per line.\n"
    "\n"
    "Requires: reading that file (the process's own user, or root)\n";

std::string banner(const std::string& pid, const std::string& out, const std::string& dur) {
  return "snapwell: PID=" + pid + " output=" + out + " duration=" + dur + "s\n"
         "snapwell: polling /proc/" + pid + "/syscall every 100 microseconds (the process's own user, or root, "
         "may read it)\n";
}

struct Ran {
  int status = -1;
  std::string err;
};

Ran run_snapwell(std::vector<std::string> args, const std::string& program = SNAPWELL_PROGRAM,
                 std::vector<std::string> prefix = {}) {
  std::vector<std::string> all = prefix;
  std::string prog = program;
  if (!prefix.empty()) {
    prog = prefix[0];
    all.erase(all.begin());
    all.push_back(program);
  }
  all.insert(all.end(), args.begin(), args.end());
  qy::proc::Command cmd(prog, all);
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(cmd, opts);
  if (!r || !r->status.code) return {};
  return {*r->status.code, r->err.bytes};
}

}  // namespace

TEST(snapwell_program, UsageTable) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-o", "x"}, {"--pid", "1", "-d"}}) {
    Ran r = run_snapwell(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsageText);
  }
  Ran r = run_snapwell({"--pid", "nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "snapwell: --pid nope: not a process id; accepted: a whole number up to 4294967295\n");
  r = run_snapwell({"--pid", "1", "stray"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "snapwell: unexpected argument \"stray\"\n");
  TempDir dir;
  r = run_snapwell({"--cmd", "snapwell-no-such-program-here", "-d", "0", "-o", (dir.path() / "o.jsonl").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "snapwell: failed to spawn command\n");
}

TEST(snapwell_program, RecordsSleepingChild) {
  TempDir dir;
  fs::path out = dir.path() / "out.jsonl";
  Ran r = run_snapwell({"--cmd", "sleep 1", "-d", "1", "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.err.starts_with("spawned PID ")) << r.err;
  std::string pid = r.err.substr(12, r.err.find(' ', 12) - 12);
  std::string text = slurp(out);
  std::istringstream lines(text);
  std::string line;
  std::size_t n = 0, in_sleep = 0;
  const std::vector<std::string> order = {"ts", "pid", "syscall", "ax", "bx", "cx", "dx", "si", "di", "sp", "ip"};
  while (std::getline(lines, line)) {
    ++n;
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, order) << line;
    EXPECT_EQ(j["pid"].dump(), pid);
    EXPECT_TRUE(j["sp"].is_string() && j["ip"].is_string());
    if (j["syscall"] == 230) ++in_sleep;  // clock_nanosleep on x86_64
  }
  EXPECT_GT(in_sleep, 0u);
  EXPECT_EQ(r.err, "spawned PID " + pid + " for: sleep 1\n" + banner(pid, out.string(), "1") + "recorded " +
                       std::to_string(n) + " register snapshots to " + out.string() + "\n");
}

TEST(snapwell_program, MissingProcessAndZeroDuration) {
  TempDir dir;
  fs::path out = dir.path() / "out.jsonl";
  // Above any pid_max, so no such process.
  Ran r = run_snapwell({"--pid", "4000000000", "-o", out.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner("4000000000", out.string(), "10") + "recorded 0 register snapshots to " + out.string() + "\n");
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);

  qy::testing::put(out, "old");
  r = run_snapwell({"--cmd", "true", "-d", "0", "-o", out.string()});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.err.starts_with("spawned PID ")) << r.err;
  std::string pid = r.err.substr(12, r.err.find(' ', 12) - 12);
  EXPECT_EQ(r.err, "spawned PID " + pid + " for: true\n" + banner(pid, out.string(), "0") +
                       "recorded 0 register snapshots to " + out.string() + "\n");
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(snapwell_program, UnwritableOutput) {
  Ran r = run_snapwell({"--cmd", "sleep 1", "-d", "1", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("/syscall every 100 microseconds (the process's own user, or root, may read it)\n"
                              "snapwell: cannot write /dev/full: No space left on device (os error 28)\n"))
      << r.err;
  // An output that cannot be made is said with its reason before the
  // command would start (the marker file shows it never ran).
  TempDir dir;
  const std::string missing = (dir.path() / "no/such/dir.jsonl").string();
  const std::string marker = (dir.path() / "ran").string();
  r = run_snapwell({"--cmd", "touch " + marker, "-d", "0", "-o", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "snapwell: can't create output " + missing + ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(marker));
  // A link planted at the output's name is not written through.
  qy::testing::put(dir.path() / "outside", "keep");
  const std::string linked = (dir.path() / "linked.jsonl").string();
  fs::create_symlink(dir.path() / "outside", linked);
  r = run_snapwell({"--pid", "1", "-d", "0", "-o", linked});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("snapwell: can't create output " + linked + ": ")) << r.err;
  EXPECT_EQ(qy::testing::slurp(dir.path() / "outside"), "keep");
}

TEST(snapwell_program, RefusedReadOfAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the recorder as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  qy::proc::Command sleeper("sleep", {"5"});
  sleeper.search_path = true;
  auto target = qy::proc::spawn(sleeper);
  ASSERT_TRUE(target);
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::path out = dir.path() / "out.jsonl";
  std::string pid = std::to_string(target->pid());
  // The recorder runs as nobody, who may not reach a checkout in a private folder.
  const auto program = qy::testing::programs_for_others(dir.path(), {SNAPWELL_PROGRAM}) / "snapwell";
  Ran r = run_snapwell({"--pid", pid, "-d", "1", "-o", out.string()}, program.string(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  target->stop(std::chrono::milliseconds(100));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, banner(pid, out.string(), "1") + "snapwell: cannot read /proc/" + pid +
                       "/syscall: Permission denied (os error 13)\n");
}
