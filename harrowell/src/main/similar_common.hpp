// What /similar and /related share besides the page frame: the HTML
// answer, the link prefix, and the gate every similarity task runs
// through. Internal to src/main.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harrowell/src/main/routes.hpp"

namespace harrowell::similar_common {

// 200, text/html; charset=utf-8.
qy::http::Response page_response(std::string page);
// prefix_of without trailing "/".
std::string link_prefix(const App& app, const Input& in);
// "#0f0", "#cc0", "#777" for a score (0.9 and 0.6 thresholds).
std::string_view score_colour(double v);

// The 503 answered when every similarity slot is taken.
qy::http::Response busy();

// Runs task under one of the App's similarity slots: nothing when every
// slot is taken; the task's exception text as the error otherwise.
template <class T>
struct TaskResult {
  bool busy = false;
  std::optional<T> value;
  std::string error;
};

template <class T>
TaskResult<T> run_task(App& app, const std::function<T()>& task) {
  TaskResult<T> out;
  auto slot = app.similar_tasks.take();
  if (!slot) {
    out.busy = true;
    return out;
  }
  try {
    if (app.on_similar_task) app.on_similar_task();
    out.value = task();
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown failure";
  }
  return out;
}

}  // namespace harrowell::similar_common
