// The pieces of a run start that need no tmux: run ids, shell words and
// commands, the proxy port, the LOG rule and the stack's argument lists.
#include "drovemark/capture.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace drovemark {
namespace {

using namespace std::chrono_literals;

TEST(Capture, RunIds) {
  EXPECT_EQ(run_id_of(1767323045, 0, 0), "20260102_030405_00000000");
  EXPECT_EQ(run_id_of(0, 0, 1), "19700101_000000_7f4a7c15");
  EXPECT_EQ(run_id_of(0, 1, 0), "19700101_000000_00001000");
  EXPECT_EQ(run_id_of(0, 123456789, 5), "19700101_000000_c0a53c69");
  EXPECT_EQ(run_id_of(-5, 999, 0), "19700101_000000_00000000");
  // The counter is taken modulo 2^32.
  EXPECT_EQ(run_id_of(0, 0, (1ull << 32) + 1), "19700101_000000_7f4a7c15");

  const auto same = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045) + 17ns);
  const std::string a = new_run_id(same), b = new_run_id(same);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 16), "20260102_030405_");
  EXPECT_EQ(b.substr(0, 16), "20260102_030405_");
  const auto before = std::chrono::system_clock::time_point(-std::chrono::seconds(86400));
  EXPECT_EQ(new_run_id(before).substr(0, 16), "19700101_000000_");
}

TEST(Capture, ShellWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-_./:=+,@%09AZaz", "plain-_./:=+,@%09AZaz"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$x", "'$x'"},
      {"\xc3\xa9", "'\xc3\xa9'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_word(in), want) << in;
}

TEST(Capture, ShellCommands) {
  App app;
  app.task_runner = "/bin/runner";
  app.tasks_dir = "/t";
  const auto runner = runner_args(app, "a b", "oneshot", false, false);
  EXPECT_EQ(runner, (std::vector<std::string>{"/bin/runner", "run", "--task", "/t/a b", "--mode", "oneshot"}));
  EXPECT_EQ(runner_args(app, "x", "turns", true, true),
            (std::vector<std::string>{"/bin/runner", "run", "--task", "/t/x", "--mode", "turns", "--turns", "5",
                                      "--dry-run"}));
  EXPECT_EQ(shell_command(runner, "/r/d", false, std::nullopt),
            "/bin/runner run --task '/t/a b' --mode oneshot; echo $? > /r/d/exitcode");
  EXPECT_EQ(shell_command(runner, "/r/d", true, std::nullopt),
            "strace -f -o /r/d/strace.out --  perf record -o /r/d/perf.data --  /bin/runner run --task '/t/a b' "
            "--mode oneshot; echo $? > /r/d/exitcode");
  EXPECT_EQ(shell_command({"", "run"}, "/r", false, std::nullopt), "'' run; echo $? > /r/exitcode");
  GuiExports gui{":100", "/r d/Xauthority", 9000};
  EXPECT_EQ(shell_command({"x"}, "/r d", true, gui),
            "export DISPLAY=:100; export XAUTHORITY='/r d/Xauthority'; export HTTP_PROXY=http://127.0.0.1:9000; "
            "export HTTPS_PROXY=http://127.0.0.1:9000; x; echo $? > '/r d/exitcode'");
  gui = {":100", "/r/Xauthority", std::nullopt};
  EXPECT_EQ(shell_command({"x"}, "/r", false, gui),
            "export DISPLAY=:100; export XAUTHORITY=/r/Xauthority; x; echo $? > /r/exitcode");
}

TEST(Capture, TraceOnlyForExactlyOne) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"1 ", false}, {" 1", false},
                                                {"true", false}, {"0", false}, {"", false}};
  for (const auto& [value, want] : cases) {
    qy::testing::ScopedEnv env;
    env.set("DROVEMARK_TRACE", value);
    EXPECT_EQ(trace_on(), want) << '"' << value << '"';
  }
  qy::testing::ScopedEnv env;
  env.unset("DROVEMARK_TRACE");
  EXPECT_FALSE(trace_on());
}

TEST(Capture, ProxyPortAndLogRule) {
  EXPECT_EQ(proxy_port("20260102_030405_0a1b2c3d"), 11886);
  EXPECT_EQ(proxy_port("20260102_030405_0a1b2c3d"), 11886);
  EXPECT_EQ(proxy_port(""), 9925);
  const auto add = log_rule("-A", "task-a_b-20260102_030405_0a1b2c3d", "20260102_030405_0a1b2c3d");
  EXPECT_EQ(add, (std::vector<std::string>{"iptables", "-A", "OUTPUT", "-m", "comment", "--comment",
                                           "task-a_b-20260102_030405_0a1b2c3d", "-j", "LOG", "--log-prefix",
                                           "dm-0a1b2c3d:"}));
  auto del = log_rule("-D", "task-a_b-20260102_030405_0a1b2c3d", "20260102_030405_0a1b2c3d");
  del[1] = "-A";
  EXPECT_EQ(del, add);
}

TEST(Capture, StackArguments) {
  EXPECT_EQ(xvfb_args(":100", "/r/Xauthority"),
            (std::vector<std::string>{"Xvfb", ":100", "-screen", "0", "1280x1024x24", "-auth", "/r/Xauthority",
                                      "-nolisten", "tcp"}));
  EXPECT_EQ(browser_args("/b", false),
            (std::vector<std::string>{"/b", "--disable-blink-features=AutomationControlled",
                                      "--window-size=1280,1024", "--start-maximized", "about:blank"}));
  EXPECT_EQ(browser_args("/b", true)[1], "--no-sandbox");
  const std::string cookie(16, '\x01');
  EXPECT_EQ(xauthority_entry(":100", cookie), std::string("\xff\xff\x00\x00\x00\x03", 6) + "100" +
                                                  std::string("\x00\x12", 2) + "MIT-MAGIC-COOKIE-1" +
                                                  std::string("\x00\x10", 2) + cookie);
}

TEST(Capture, SpawnDetached) {
  EXPECT_FALSE(spawn_detached({}));
  EXPECT_FALSE(spawn_detached({"/nonexistent/program"}));
  auto p = spawn_detached({"sleep", "30"});
  ASSERT_TRUE(p);
  EXPECT_GT(p->pid, 0);
  EXPECT_TRUE(p->running());
  p->end();
  EXPECT_FALSE(p->running());
}

}  // namespace
}  // namespace drovemark
