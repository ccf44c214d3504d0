// What run tests need: a private tmux server per test, and stand-ins on
// PATH for the recorder (which runs its --command with sh -c), the runner,
// the shared-memory client, iptables and the graphical stack. Nothing here
// reaches the host's packet filter: iptables is always the stand-in.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "drovemark/entry.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace drovemark::testing {

using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;

// TMUX_TMPDIR of its own, TMUX unset; the server is killed at teardown.
class TmuxFixture {
 public:
  TmuxFixture() {
    env_.set("TMUX_TMPDIR", dir_.path().string());
    env_.unset("TMUX");
  }
  ~TmuxFixture() { stop(); }
  // Ends the server and with it every pane's processes.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    qy::proc::Command kill("tmux", {"kill-server"});
    kill.search_path = true;
    qy::proc::RunOptions o;
    o.timeout = std::chrono::seconds(5);
    (void)qy::proc::run(kill, o);
  }
  TmuxFixture(const TmuxFixture&) = delete;
  TmuxFixture& operator=(const TmuxFixture&) = delete;

 private:
  qy::testing::TempDir dir_{"dm-tmux"};
  qy::testing::ScopedEnv env_;
  bool stopped_ = false;
};

// The recorder: "asciinema-rec" (a fake) records the argv, opens the cast
// by the name it was given and writes a header there, as the real one
// does, then the shell runs the --command, so the tmux session lasts as
// long as the run. With a file "hold-cast" beside it, it waits for a file
// "cast-go" there before it opens the cast.
inline void add_recorder(FakeBin& bin) {
  bin.add("asciinema-rec");
  const auto script = bin.dir() / "asciinema";
  qy::testing::put(script,
                   "#!/bin/sh\n"
                   "for cast; do :; done\n"
                   "here=\"$(dirname \"$0\")\"\n"
                   "\"$here/asciinema-rec\" \"$@\" </dev/null\n"
                   "if [ -e \"$here/hold-cast\" ]; then\n"
                   "  while [ ! -e \"$here/cast-go\" ]; do sleep 0.05; done\n"
                   "fi\n"
                   "printf '{\"version\": 2}\\n' > \"$cast\"\n"
                   "while [ $# -gt 0 ]; do\n"
                   "  if [ \"$1\" = --command ]; then exec sh -c \"$2\"; fi\n"
                   "  shift\n"
                   "done\n");
  ::chmod(script.c_str(), 0755);
}

// The graphical stack: a display server, a browser and a proxy that stay
// up (the proxy exits at once when told), and xdpyinfo finding ":99" taken.
inline void add_stack(FakeBin& bin, bool proxy_exits = false) {
  bin.add("Xvfb", FakeReply().sleeps(std::chrono::seconds(60)));
  bin.add("browser", FakeReply().sleeps(std::chrono::seconds(60)));
  bin.add("mitmdump", proxy_exits ? FakeReply().exits(1) : FakeReply().sleeps(std::chrono::seconds(60)));
  bin.add("xdpyinfo", FakeProgram().on({"-display", ":99"}, FakeReply()).otherwise(FakeReply().exits(1)));
}

// A tmux server, the stand-ins on PATH and an App over a temporary tree.
struct RunKit {
  TmuxFixture tmux;
  qy::testing::TempDir dir;
  FakeBin bin;
  qy::testing::ScopedEnv env;
  App app;

  explicit RunKit(int runner_status = 0) {
    // The pane is its stdin: a runner reading it would never end.
    bin.add("task-runner", FakeReply().ignores_stdin().exits(runner_status));
    bin.add("shmem");
    bin.add("iptables");
    add_recorder(bin);
    bin.prepend_to_path(env);
    env.unset("DROVEMARK_TRACE");
    app.tasks_dir = dir.path() / "tasks";
    app.runs_dir = dir.path() / "runs";
    app.tmux_logs = dir.path() / "logs";
    app.task_runner = bin.program("task-runner");
    app.shmem_client = bin.program("shmem");
    app.shmem_tasks_pool = "tasks";
    app.browser = bin.program("browser");
    app.watch_period = std::chrono::milliseconds(100);
    std::filesystem::create_directories(app.tasks_dir);
  }
  // The panes' processes call the stand-ins: they end before the stand-ins'
  // folder is removed, or they would write into it meanwhile.
  ~RunKit() { tmux.stop(); }
  RunKit(const RunKit&) = delete;
  RunKit& operator=(const RunKit&) = delete;

  std::filesystem::path run_dir(const std::string& name, const std::string& run_id) const {
    return app.runs_dir / name / run_id;
  }

  // Waits until the file holds `needle`.
  static bool wait_for_text(const std::filesystem::path& file, const std::string& needle,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (std::filesystem::exists(file, ec) && qy::testing::slurp(file).find(needle) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace drovemark::testing
