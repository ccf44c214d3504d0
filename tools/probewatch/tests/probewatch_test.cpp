#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"
#include "tools/probewatch/probewatch.hpp"

namespace fs = std::filesystem;
using qy::testing::slurp;
using qy::testing::TempDir;

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run_pw(std::vector<std::string> args) {
  qy::proc::Command cmd(PROBEWATCH_PROGRAM, std::move(args));
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(cmd, opts);
  if (!r || !r->status.code) return {};
  return {*r->status.code, r->out.bytes, r->err.bytes};
}

// Empty when this process may create a BPF map, else why not.
std::string bpf_refused() {
  union bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  attr.key_size = 4;
  attr.value_size = 8;
  attr.max_entries = 1;
  long fd = ::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return "";
  }
  return std::string("bpf() is not permitted here: ") + std::strerror(errno);
}

bool kernel_has_kprobes() {
  return fs::exists("/sys/bus/event_source/devices/kprobe") || fs::exists("/sys/kernel/tracing/kprobe_events") ||
         fs::exists("/sys/kernel/debug/tracing/kprobe_events");
}

// What a run on a kernel without kprobes says before its watch.
const std::string kNoKprobes =
    "probewatch: no kernel function could be attached, so nothing is counted: this kernel has no kprobe event "
    "source (no kprobe under /sys/bus/event_source/devices/; CONFIG_KPROBES is off); run it on a kernel with "
    "kprobes\n";
std::string no_attach_said() { return kernel_has_kprobes() ? "" : kNoKprobes; }

#define NEED_BPF()                                   \
  do {                                               \
    if (auto why = bpf_refused(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

qy::proc::Child start(std::vector<std::string> argv) {
  qy::proc::Command c(argv[0], {argv.begin() + 1, argv.end()});
  c.search_path = true;
  auto child = qy::proc::spawn(c);
  EXPECT_TRUE(child);
  return std::move(*child);
}

// The pid of a child that has ended and been reaped.
int ended_pid() {
  auto c = start({"true"});
  int pid = c.pid();
  c.wait();
  return pid;
}

nlohmann::ordered_json read_report(const fs::path& p) { return nlohmann::ordered_json::parse(slurp(p)); }

const std::vector<std::string> kMembers = {
    "pid",          "object",        "program_name",        "program_id",    "program_type",
    "attached_functions", "links_attached", "sample_count", "timed_out", "target_alive_at_end",
    "started_epoch", "finished_epoch", "duration_ms",        "loaded"};

std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(probewatch_args, StatusesAndTexts) {
  const std::string required = "probewatch: --pid and --out are required\n";
  const std::string usage =
      std::string("usage: ") + PROBEWATCH_PROGRAM + " --pid PID --obj BPF_OBJ --out JSON [--timeout SEC]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, required},
      {{"--pid", "0", "--out", "r.json"},
       "probewatch: --pid 0: below 1; accepted: a whole number from 1 to 2147483647\n"},
      {{"--pid", "-4", "--out", "r.json"},
       "probewatch: --pid -4: not a whole number; accepted: a whole number from 1 to 2147483647\n"},
      {{"--pid", "12abc", "--out", "r.json"},
       "probewatch: --pid 12abc: not a whole number; accepted: a whole number from 1 to 2147483647\n"},
      {{"--pid", "5", "--out", "r.json", "--timeout", "soon"},
       "probewatch: --timeout soon: not a whole number; accepted: a whole number from 0 to 2147483647\n"},
      {{"--pid", "5"}, required},
      {{"--pid", "5", "--bogus", "x", "--out", "r.json"}, usage},
      {{"--pid", "5", "--out"}, usage},
      {{"--pid"}, usage},
  };
  for (const auto& c : cases) {
    Ran r = run_pw(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST(probewatch_args, NumbersAndPairs) {
  struct Case {
    std::string text;
    int value;
  } cases[] = {{"12", 12}, {"+7", 7}, {"-3", -3}, {"12abc", 0}, {"", 0}, {" 5", 0}, {"2147483647", 2147483647},
               {"2147483648", 0}, {"1.5", 0}};
  for (const auto& c : cases) EXPECT_EQ(probewatch::whole_number(c.text), c.value) << c.text;

  qy::testing::ScopedEnv env;
  env.set("HOME", "/srv/h/");
  auto p = probewatch::parse_args("pw", {"--pid", "3", "--out", "a", "--pid", "9", "--timeout", "+0"});
  auto* s = std::get_if<probewatch::Settings>(&p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 9);
  EXPECT_EQ(s->out, "a");
  EXPECT_EQ(s->timeout, 0);
  EXPECT_EQ(s->obj, "/srv/h/.local/lib/bpf/vantre_regs.bpf.o");
  p = probewatch::parse_args("pw", {"--pid", "3", "--out", "a"});
  EXPECT_EQ(std::get<probewatch::Settings>(p).timeout, 600);
}

TEST(probewatch_liveness, StatLinesAndProcesses) {
  struct Case {
    std::string line;
    bool alive;
  } cases[] = {
      {"123 (sleep) S 1 2 3", true}, {"123 (a) b) Z 1", false}, {"9 (x) X 0", false}, {"9 (Z) R 0", true},
      {"no paren", true},            {"9 (x)", true},           {"9 (x)Z 1", true},  {"9 (x) ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(probewatch::alive_from_stat(c.line), c.alive) << c.line;

  EXPECT_TRUE(probewatch::process_alive(::getpid()));
  EXPECT_FALSE(probewatch::process_alive(2000000000));
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(probewatch::process_alive(zombie));
  ::waitpid(zombie, nullptr, 0);
}

TEST(probewatch_report, TextAndSummary) {
  probewatch::Report r;
  r.pid = 77;
  r.object = "/tmp/a\"b\\c\n.o";
  r.program_id = 12;
  r.attached_functions = "do_nanosleep,__x64_sys_poll";
  r.links_attached = 2;
  r.sample_count = 18446744073709551615u;
  r.timed_out = true;
  r.target_alive_at_end = false;
  r.started_epoch = 1000.5;
  r.finished_epoch = 1001.2506;
  EXPECT_EQ(probewatch::report_text(r),
            "{\n"
            "  \"pid\": 77,\n"
            "  \"object\": \"/tmp/a\\\"b\\\\c\\n.o\",\n"
            "  \"program_name\": \"on_kprobe\",\n"
            "  \"program_id\": 12,\n"
            "  \"program_type\": \"kprobe\",\n"
            "  \"attached_functions\": \"do_nanosleep,__x64_sys_poll\",\n"
            "  \"links_attached\": 2,\n"
            "  \"sample_count\": 18446744073709551615,\n"
            "  \"timed_out\": true,\n"
            "  \"target_alive_at_end\": false,\n"
            "  \"started_epoch\": 1000.500,\n"
            "  \"finished_epoch\": 1001.251,\n"
            "  \"duration_ms\": 750,\n"
            "  \"loaded\": true\n"
            "}\n");
  EXPECT_EQ(probewatch::summary_line(r),
            "PROBEWATCH pid=77 samples=18446744073709551615 links=2 functions=do_nanosleep,__x64_sys_poll\n");
  EXPECT_EQ(probewatch::json_string(std::string("\x01 \t", 3)), "\"\\u0001 \\t\"");
}

TEST(probewatch_object, MissingObject) {
  TempDir dir;
  fs::path obj = dir.path() / "none.bpf.o";
  Ran r = run_pw({"--pid", "1", "--out", (dir.path() / "r.json").string(), "--obj", obj.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "probewatch: open " + obj.string() + " failed: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir.path() / "r.json"));
}

TEST(probewatch_object, ObjectWithoutMaps) {
  NEED_BPF();
  TempDir dir;
  Ran r = run_pw({"--pid", "1", "--out", (dir.path() / "r.json").string(), "--obj", PROBEWATCH_NOMAPS_OBJECT});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("probewatch: missing maps in ") + PROBEWATCH_NOMAPS_OBJECT + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "r.json"));
}

TEST(probewatch_watch, NoKprobesLiveAndDeadTargets) {
  NEED_BPF();
  if (kernel_has_kprobes()) GTEST_SKIP() << "kernel has kprobes: the no-attach road is not reached";
  TempDir dir;
  fs::path out = dir.path() / "r.json";
  auto sleeper = start({"sleep", "20"});
  const std::string live = std::to_string(sleeper.pid());
  const std::string dead = std::to_string(ended_pid());
  struct Case {
    std::string pid, timeout;
    bool timed_out, alive;
  } cases[] = {
      {live, "1", true, true},
      {live, "0", true, true},
      {dead, "5", false, false},
  };
  for (const auto& c : cases) {
    Ran r = run_pw({"--pid", c.pid, "--out", out.string(), "--obj", PROBEWATCH_OBJECT, "--timeout", c.timeout});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, kNoKprobes);
    EXPECT_EQ(r.out, "PROBEWATCH pid=" + c.pid + " samples=0 links=0 functions=\n");
    auto j = read_report(out);
    EXPECT_EQ(keys(j), kMembers);
    EXPECT_EQ(j["pid"].dump(), c.pid);
    EXPECT_EQ(j["object"], PROBEWATCH_OBJECT);
    EXPECT_EQ(j["program_name"], "on_kprobe");
    EXPECT_GT(j["program_id"].get<long>(), 0);
    EXPECT_EQ(j["program_type"], "kprobe");
    EXPECT_EQ(j["attached_functions"], "");
    EXPECT_EQ(j["links_attached"], 0);
    EXPECT_EQ(j["sample_count"], 0);
    EXPECT_EQ(j["timed_out"], c.timed_out) << c.pid << " " << c.timeout;
    EXPECT_EQ(j["target_alive_at_end"], c.alive);
    EXPECT_EQ(j["loaded"], true);
    if (c.timeout == "1") {
      EXPECT_GE(j["duration_ms"].get<int>(), 1000);
    }
  }
  sleeper.stop(std::chrono::milliseconds(100));
}

TEST(probewatch_watch, SigintEndsTheWatch) {
  NEED_BPF();
  if (kernel_has_kprobes()) GTEST_SKIP() << "kernel has kprobes: the no-attach road is not reached";
  TempDir dir;
  fs::path out = dir.path() / "r.json";
  fs::path stdout_file = dir.path() / "stdout";
  auto sleeper = start({"sleep", "60"});
  int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  qy::proc::SpawnOptions so;
  so.stdout_mode = qy::proc::StdioSpec::to_fd(fd);
  auto pw = qy::proc::spawn(qy::proc::Command(PROBEWATCH_PROGRAM, {"--pid", std::to_string(sleeper.pid()), "--out",
                                                                    out.string(), "--obj", PROBEWATCH_OBJECT,
                                                                    "--timeout", "30"}),
                            so);
  ::close(fd);
  ASSERT_TRUE(pw);
  // Time to load and reach the watch loop.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(pw->pid(), SIGINT);
  auto st = pw->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  auto j = read_report(out);
  EXPECT_EQ(j["timed_out"], false);
  EXPECT_EQ(j["target_alive_at_end"], true);
  EXPECT_LT(j["duration_ms"].get<int>(), 10000);
  EXPECT_EQ(slurp(stdout_file), "PROBEWATCH pid=" + std::to_string(sleeper.pid()) + " samples=0 links=0 functions=\n");
  sleeper.stop(std::chrono::milliseconds(100));
}

TEST(probewatch_watch, QuotedObjectPathAndUnwritableReport) {
  NEED_BPF();
  TempDir dir;
  fs::path obj = dir.path() / "a\"b\\c.bpf.o";
  fs::copy_file(PROBEWATCH_OBJECT, obj);
  fs::path out = dir.path() / "r.json";
  const std::string dead = std::to_string(ended_pid());
  Ran r = run_pw({"--pid", dead, "--out", out.string(), "--obj", obj.string()});
  EXPECT_EQ(r.status, kernel_has_kprobes() ? 0 : 3) << r.err;
  std::string text = slurp(out);
  EXPECT_NE(text.find("  \"object\": \"" + dir.path().string() + "/a\\\"b\\\\c.bpf.o\",\n"), std::string::npos) << text;
  EXPECT_EQ(read_report(out)["object"], obj.string());

  r = run_pw({"--pid", dead, "--out", "/dev/full", "--obj", PROBEWATCH_OBJECT});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, no_attach_said() + "probewatch: cannot write /dev/full: No space left on device\n");
  EXPECT_TRUE(r.out.starts_with("PROBEWATCH pid=" + dead + " samples=0 links=")) << r.out;
  r = run_pw({"--pid", dead, "--out", (dir.path() / "no/dir/r.json").string(), "--obj", PROBEWATCH_OBJECT});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, no_attach_said() + "probewatch: cannot write " + (dir.path() / "no/dir/r.json").string() +
                       ": No such file or directory (os error 2)\n");
  // A link planted at the report's name: refused, its target untouched.
  qy::testing::put(dir.path() / "outside", "keep");
  fs::create_symlink(dir.path() / "outside", dir.path() / "linked.json");
  r = run_pw({"--pid", dead, "--out", (dir.path() / "linked.json").string(), "--obj", PROBEWATCH_OBJECT});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, no_attach_said() + "probewatch: cannot write " + (dir.path() / "linked.json").string() +
                       ": a symbolic link, not followed\n");
  EXPECT_EQ(slurp(dir.path() / "outside"), "keep");
}

TEST(probewatch_watch, CountsOnAKprobeKernel) {
  NEED_BPF();
  if (!kernel_has_kprobes()) GTEST_SKIP() << "kernel has no kprobe event source";
  TempDir dir;
  fs::path out = dir.path() / "r.json";
  // The target itself sleeps (a shell loop would sleep in its children).
  auto sleeper = start({"python3", "-c", "import time\nwhile True: time.sleep(0.02)"});
  Ran r = run_pw({"--pid", std::to_string(sleeper.pid()), "--out", out.string(), "--obj", PROBEWATCH_OBJECT,
                  "--timeout", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = read_report(out);
  EXPECT_GT(j["links_attached"].get<int>(), 0);
  EXPECT_GT(j["sample_count"].get<std::uint64_t>(), 0u);
  sleeper.stop(std::chrono::milliseconds(100));
}
