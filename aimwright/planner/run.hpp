// One run of the outside planner program: no arguments, in the planner
// directory with HOME and TARQUEL_ROOT set to it, under a time limit that
// kills its process group, its output capped. At most four runs go at once;
// a run that waits for a slot spends its own time limit on the wait.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace aimwright {

inline constexpr std::size_t kStdoutCap = 16u << 20;
inline constexpr std::size_t kStderrCap = 64u << 10;
inline constexpr int kMaxRuns = 4;

struct PlannerSetup {
  std::string program;
  std::string dir;
  std::chrono::milliseconds limit{std::chrono::seconds(90)};
};

// The trimmed report, or nothing (the reason goes to standard error as one
// "[planner …]" line). `gone` is asked while the run waits; once it says
// the caller left, the child is killed.
std::optional<std::string> run_planner(const PlannerSetup& setup, const std::function<bool()>& gone = {});

// The same run, telling a run that ran out of its time limit (waiting for a
// slot included) from one that gave nothing: `timed_out` then holds
// "planner timed out after {N}s".
struct PlannerRun {
  std::optional<std::string> report;
  std::optional<std::string> timed_out;
};
PlannerRun run_planner_traced(const PlannerSetup& setup, const std::function<bool()>& gone = {});

}  // namespace aimwright
