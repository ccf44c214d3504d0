// The Lean module of a run: the guard checks as a list with their verdicts
// and a theorem that all passed, proven by evaluation, so the module
// compiles exactly when every check passed. render_lean writes its text;
// compile_lean runs the Lean executable on the written file and logs the
// outcome.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "marrowcap/engine/report.hpp"

namespace marrowcap::engine {

std::string render_lean(std::string_view ns, std::string_view theorem, const std::vector<std::string>& header,
                        const std::vector<Check>& checks);

// The nine header lines of the run's module.
const std::vector<std::string>& lean_header();

struct LeanRun {
  std::string file;         // the module, the program's only argument
  std::string project_dir;  // its working directory
  std::string program;      // looked up in PATH unless it holds a "/"
  std::string label;        // names the module in the log
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

// True exactly when the program exited with status 0. Logs one of:
// "  ✔ {label} compiled cleanly in {ms}ms (0 errors)",
// "  ✘ {label} REJECTED by the kernel:\n{first 10 lines of stderr}",
// "  ✘ {label} spawn failed: {error}", "  ✘ {label} timed out after {s} s".
bool compile_lean(const LeanRun& run, const LogSink& log);

}  // namespace marrowcap::engine
