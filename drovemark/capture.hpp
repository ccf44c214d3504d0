// Agent runs: the run id, the shell command tmux and asciinema run, the
// optional graphical stack (virtual display, browser, proxy) and the packet
// tag, the session watcher that ends a run, and the stop. A run lives on in
// files, its tmux session, its detached children and its watcher thread;
// nothing of it is kept in memory beyond that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovemark/entry.hpp"
#include "drovemark/text_forms.hpp"
#include "lib/http/response.hpp"

namespace drovemark {

// "YYYYMMDD_HHMMSS_xxxxxxxx" of a clock reading and a counter value; a
// negative reading counts as the epoch.
std::string run_id_of(std::int64_t seconds, std::uint32_t nanos, std::uint64_t counter);
// Reads the clock and takes the next value of the process-wide counter.
std::string new_run_id(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One POSIX shell word: unchanged when made only of letters, digits and
// "-_./:=+,@%" (and not empty), else single-quoted.
std::string shell_word(std::string_view word);

// The task runner's run call for a task folder.
std::vector<std::string> runner_args(const App& app, const std::string& name, const std::string& mode,
                                     bool continuation, bool dry_run);

// On only when DROVEMARK_TRACE is exactly "1".
bool trace_on();

// What the shell command of a graphical run exports.
struct GuiExports {
  std::string display;
  std::string xauthority;
  std::optional<std::uint16_t> proxy_port;  // none when the proxy did not start
};

// The command asciinema runs: the runner line (traced, or after the
// graphical exports), then the exit code written to the run directory.
std::string shell_command(const std::vector<std::string>& runner, const std::string& run_dir, bool trace,
                          const std::optional<GuiExports>& gui);

// 8888 + (64-bit FNV-1a of the run id) mod 5000.
std::uint16_t proxy_port(std::string_view run_id);

// iptables {op} of the run's LOG rule: the session name as comment, the
// prefix "dm-" + the run id's last 8 characters + ":" (the kernel keeps 29).
std::vector<std::string> log_rule(std::string_view op, const std::string& session, const std::string& run_id);

// Argument lists of the stack's programs.
std::vector<std::string> xvfb_args(const std::string& display, const std::string& auth_file);
std::vector<std::string> browser_args(const std::string& browser, bool as_root);

// One magic-cookie entry for the display's number, 16 random bytes.
std::string xauthority_entry(const std::string& display, std::string_view cookie);

// A detached child in its own process group; a reaper thread waits for it.
class StackChild;
struct StackProcess {
  pid_t pid = -1;
  std::shared_ptr<StackChild> child;
  bool running() const;
  // Ends its process group (TERM, then KILL) unless it has ended.
  void end() const;
};
std::optional<StackProcess> spawn_detached(const std::vector<std::string>& argv,
                                           const std::vector<std::pair<std::string, std::string>>& env = {});

// The values one start row gives.
struct StartSpec {
  std::string mode = "oneshot";
  bool continuation = false;
  bool dry_run = false;
  bool gui = false;
  std::string completion = "start_completed";
  std::string label = "running";
  std::string acceptance = "start_accepted";
  std::optional<bool> recorded_dry_run;
  std::optional<bool> recorded_gui;
};

// The cast file as drovemark made it, open while the recorder may still be
// opening it: the recorder is given the descriptor's name under /proc, so
// no link put in place of the file's name can lead its writes elsewhere.
class HeldFile {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // "/proc/{pid}/fd/{fd}", or none without /proc.
  std::optional<std::string> proc_name() const;

 private:
  int fd_;
};

struct Capture {
  Json record;  // the capture record
  std::vector<StackProcess> stack;
  std::shared_ptr<HeldFile> cast;
};

// Why the task's runs could not make their files: a name derived from it
// (its folder under runs_dir, its recording under tmux_logs) longer than
// the file system there takes, or a path longer than the system takes.
// Checked before anything is made.
std::optional<std::string> name_length_fault(const App& app, const std::string& name);

// Makes the run: id, directories, the stack, tmux with asciinema, the tag
// and the start events. A tmux that cannot start or exits non-zero is a
// failed start: the run is ended as failed and the error returned.
std::expected<Capture, std::string> capture_task_run(const App& app, const std::string& name,
                                                     const StartSpec& spec);

// capture_task_run, the watcher thread, the acceptance event; 200 with the
// record, or the error.
std::expected<qy::http::Response, std::string> start_run(const App& app, const std::string& name,
                                                         const StartSpec& spec);

// Watches the session until it is gone (or 6 hours passed), then ends the
// run: the stack, the LOG rule, the completion event and the status.
void await_session(const App& app, const std::string& name, const std::string& run_id, const std::string& session,
                   const std::string& completion, const std::string& label, std::vector<StackProcess> stack,
                   std::chrono::milliseconds interval = std::chrono::seconds(5),
                   std::chrono::seconds deadline = std::chrono::hours(6));

// Ends the newest run of a task: 400, 404 or 200 {"ok": true, "stopped": id}.
qy::http::Response stop(const App& app, const std::string& name);

}  // namespace drovemark
