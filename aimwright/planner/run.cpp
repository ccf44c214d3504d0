/*
 * Runs the planner under one deadline that covers both the wait for a slot and the run itself. The
 * slot count is shared by the whole process, and a slot once taken goes back on every way out.
 * Only exit code 0 with output that is not blank gives a report. Running out of time is the one
 * failure passed back in timed_out; the others return an empty result, with a log line for most of
 * them.
 */
#include "aimwright/planner/run.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "aimwright/planner/report.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace aimwright {

namespace {

using Clock = std::chrono::steady_clock;

// Counts the runs in progress. mu_ guards running_, which stays between 0 and kMaxRuns as long as
// each successful take is matched by exactly one give.
class Slots {
 public:
  // False when the deadline came (or the caller left) before a slot.
  bool take(Clock::time_point deadline, const std::function<bool()>& gone) {
    std::unique_lock lock(mu_);
    while (running_ >= kMaxRuns) {
      if (gone && gone()) return false;
      // Nothing notifies the condition variable when the caller leaves, so the wait is cut into
      // steps of at most 50 ms and gone is asked between them.
      const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      cv_.wait_until(lock, step);
      // The count is looked at again, so a slot that comes free just at the deadline is still
      // taken.
      if (Clock::now() >= deadline && running_ >= kMaxRuns) return false;
    }
    ++running_;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

Slots& slots() {
  static Slots s;
  return s;
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Rounds toward zero: 1500 ms is reported as 1s.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::optional<std::string> run_planner(const PlannerSetup& setup, const std::function<bool()>& gone) {
  return run_planner_traced(setup, gone).report;
}

PlannerRun run_planner_traced(const PlannerSetup& setup, const std::function<bool()>& gone) {
  const auto deadline = Clock::now() + setup.limit;
  const std::string reason = "planner timed out after " + std::to_string(whole_seconds(setup.limit)) + "s";
  const std::string timed_out = "[planner error: timed out after " + std::to_string(whole_seconds(setup.limit)) + "s]";
  if (!slots().take(deadline, gone)) {
    // take answers false for both a departed caller and a passed deadline, so gone is asked again
    // to tell them apart.
    if (gone && gone()) return {};
    log_line(timed_out);
    return {std::nullopt, reason};
  }
  // Must stand after the successful take: a run that got no slot must not give one back.
  struct Release {
    ~Release() { slots().give(); }
  } release;

  qy::proc::Command cmd(setup.program);
  cmd.cwd = setup.dir;
  cmd.env.set("TARQUEL_ROOT", setup.dir).set("HOME", setup.dir);
  qy::proc::RunOptions o;
  o.stdin_fd = 0;
  o.stdout_cap = kStdoutCap;
  o.stderr_cap = kStderrCap;
  // The child gets only the time left: with a limit of 90 s and 20 s spent waiting, about 70 s.
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(1)));
  if (gone) o.cancel = gone;
  auto out = qy::proc::run(cmd, o);
  if (!out) {
    log_line("[planner error: " + out.error() + "]");
    return {};
  }
  if (out->timed_out) {
    log_line(timed_out);
    return {std::nullopt, reason};
  }
  if (out->cancelled) return {};
  if (out->out.truncated) {
    log_line("[planner error: output larger than " + std::to_string(kStdoutCap) + " bytes]");
    return {};
  }
  // A run without an exit code counts as -1 and so takes the failure path.
  const int code = out->status.code ? *out->status.code : -1;
  if (code == 0) {
    const std::string whole = qy::text::utf8_lossy(out->out.bytes);
    // trim_unicode returns a view into whole, so the text is copied before whole goes away.
    std::string text(trim_unicode(whole));
    if (text.empty()) return {};
    return {std::move(text), std::nullopt};
  }
  const std::string err = qy::text::utf8_lossy(out->err.bytes);
  log_line("[planner stderr (exit " + std::to_string(code) + "): " + std::string(qy::text::cut_chars(err, 500)) + "]");
  return {};
}

}  // namespace aimwright
