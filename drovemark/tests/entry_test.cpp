#include "drovemark/entry.hpp"

#include <gtest/gtest.h>

#include <map>

#include "lib/proc/proc.hpp"

namespace drovemark {
namespace {

using Vars = std::map<std::string, std::string>;

Surroundings around(const Vars& vars) {
  Surroundings s;
  s.env = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto home = vars.find("HOME");
  s.home = home == vars.end() ? std::nullopt : std::optional<std::string>(home->second);
  s.cwd = [] { return std::expected<Path, std::string>(Path("/work/here")); };
  return s;
}

TEST(Entry, OptionsVariablesAndDefaults) {
  struct Case {
    std::string what;
    Vars vars;
    std::vector<std::string> args;
    std::string tasks, runs, tmux, client, nagios, browser, host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"defaults", {{"HOME", "/h"}}, {},
       "/h/projects/velbrook/tasks", "/work/here/runs", "/h/projects/tmux/logs", "/h/.local/bin/quarvis",
       "http://127.0.0.1:8800", "http://127.0.0.1:8850", "127.0.0.1", 8860},
      {"no HOME: the fallback home", {}, {},
       "/nonexistent/projects/velbrook/tasks", "/work/here/runs", "/nonexistent/projects/tmux/logs",
       "/nonexistent/.local/bin/quarvis", "http://127.0.0.1:8800", "http://127.0.0.1:8850", "127.0.0.1", 8860},
      {"variables, RUNS_DIR set but empty",
       {{"HOME", "/h"}, {"TASKS_DIR", "t"}, {"RUNS_DIR", ""}, {"TMUX_LOGS_DIR", "logs"},
        {"NAGIOS_URL", "http://n:1///"}, {"TASK_BROWSER_URL", "///"}, {"DROVEMARK_HOST", "::1"},
        {"DROVEMARK_PORT", "+0"}},
       {},
       "/work/here/t", "/work/here", "logs", "/h/.local/bin/quarvis", "http://n:1", "", "::1", 0},
      {"options over variables, the last one wins",
       {{"HOME", "/h"}, {"TASKS_DIR", "/env/t"}, {"DROVEMARK_PORT", "1"}},
       {"--tasks-dir", "/opt/t", "--host", "a", "--host", "--port", "--port", "9000", "--shmem-client",
        "~/bin/c", "--tmux-logs", "~/x"},
       "/opt/t", "/work/here/runs", "/h/x", "/h/bin/c", "http://127.0.0.1:8800", "http://127.0.0.1:8850",
       "--port", 9000},
      {"~/ with HOME", {{"HOME", "/h"}, {"RUNS_DIR", "~/r"}}, {},
       "/h/projects/velbrook/tasks", "/h/r", "/h/projects/tmux/logs", "/h/.local/bin/quarvis",
       "http://127.0.0.1:8800", "http://127.0.0.1:8850", "127.0.0.1", 8860},
      {"~/ without HOME", {{"RUNS_DIR", "~/r"}, {"TMUX_LOGS_DIR", "~/l"}}, {},
       "/nonexistent/projects/velbrook/tasks", "/work/here/~/r", "~/l", "/nonexistent/.local/bin/quarvis",
       "http://127.0.0.1:8800", "http://127.0.0.1:8850", "127.0.0.1", 8860},
  };
  for (const auto& c : cases) {
    auto a = parse_args(c.args, around(c.vars));
    ASSERT_TRUE(a) << c.what << ": " << a.error().message;
    EXPECT_EQ(a->tasks_dir, c.tasks) << c.what;
    EXPECT_EQ(a->runs_dir, c.runs) << c.what;
    EXPECT_EQ(a->tmux_logs, c.tmux) << c.what;
    EXPECT_EQ(a->shmem_client, c.client) << c.what;
    EXPECT_EQ(a->nagios_url, c.nagios) << c.what;
    EXPECT_EQ(a->task_browser_url, c.browser) << c.what;
    EXPECT_EQ(a->host, c.host) << c.what;
    EXPECT_EQ(a->port, c.port) << c.what;
  }
}

TEST(Entry, FailuresAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--port", "65536"}, "--port 65536: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", "x"}, "--port x: not a port; accepted: a whole number from 0 to 65535"},
      {{"--port", ""}, "--port \"\": not a port; accepted: a whole number from 0 to 65535"},
      {{"--nagios", "n:1"}, "--nagios n:1: not a URL; accepted: an http:// or https:// URL with a host"},
      {{"--port=1"}, "unrecognised argument --port=1"},
      {{"--host"}, "--host needs a value"},
      {{"--port", "x", "stray"}, "unrecognised argument stray"},
  };
  for (const auto& c : cases) {
    auto a = parse_args(c.args, around({}));
    ASSERT_FALSE(a) << c.message;
    EXPECT_FALSE(a.error().help);
    EXPECT_EQ(a.error().message, c.message);
  }
  auto from_var = parse_args(std::vector<std::string>{}, around({{"DROVEMARK_PORT", "x"}}));
  ASSERT_FALSE(from_var);
  EXPECT_EQ(from_var.error().message, "DROVEMARK_PORT=x: not a port; accepted: a whole number from 0 to 65535");
  auto help = parse_args(std::vector<std::string>{"--port", "x", "-h"}, around({}));
  ASSERT_FALSE(help);
  EXPECT_TRUE(help.error().help);
  Surroundings lost = around({});
  lost.cwd = [] { return std::expected<Path, std::string>(std::unexpect, "gone"); };
  auto no_cwd = parse_args({}, lost);
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().message, "no working directory: gone");
}

TEST(Entry, TheProgramEndsWithStatusTwoAndTheExactText) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--port", "65536"}, "drovemark: error: --port 65536: not a port; accepted: a whole number from 0 to 65535\n"},
      {{"--port", "x"}, "drovemark: error: --port x: not a port; accepted: a whole number from 0 to 65535\n"},
      {{"--port=1"}, "drovemark: error: unrecognised argument --port=1\n"},
      {{"--host"}, "drovemark: error: --host needs a value\n"},
  };
  for (const auto& c : cases) {
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto out = qy::proc::run(qy::proc::Command(DROVEMARK_PROGRAM, c.args), opts);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code, 2) << c.err;
    EXPECT_EQ(out->err.bytes, c.err);
    EXPECT_EQ(out->out.bytes, "");
  }
  // Help, even as an option's value, is the usage on stdout and status 0.
  for (const std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--tasks-dir", "-h"}}) {
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto out = qy::proc::run(qy::proc::Command(DROVEMARK_PROGRAM, args), opts);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code, 0);
    EXPECT_EQ(out->err.bytes, "");
    EXPECT_TRUE(out->out.bytes.starts_with(
        "drovemark \u2014 blinkenlights + tmux/asciinema capture for task dirs\n\nUSAGE:\n"
        "  drovemark [--tasks-dir DIR] [--runs-dir DIR] [--host ADDR] [--port N]\n"
        "            [--task-runner FILE] [--task-enricher FILE] [--shmem-client FILE]\n"))
        << out->out.bytes;
  }
}

TEST(Entry, BannerLines) {
  Args a;
  a.host = "127.0.0.1";
  a.port = 8860;
  a.tasks_dir = "/t";
  a.runs_dir = "/r";
  a.task_runner = "/bin/run";
  a.task_enricher = "/bin/enr";
  a.tmux_logs = "logs";
  a.shmem_tasks_pool = "tasks";
  auto lines = banner_lines(a);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "\U0001F7E6 Drovemark \u2014 http://127.0.0.1:8860");
  EXPECT_EQ(lines[1], "   tasks_dir=/t");
  EXPECT_EQ(lines[4], "   tmux_logs=logs");
  EXPECT_EQ(lines[5], "   runs_dir=/r");
  EXPECT_EQ(lines[6], "   shmem_tasks_pool=tasks");
  EXPECT_EQ(lines[11], "   GET  /                              \u2014 blinkenlights GUI (proxied by nginx)");
}

}  // namespace
}  // namespace drovemark
