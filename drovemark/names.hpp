// A run's tmux session name, with the characters tmux would rewrite already
// replaced. Task names and run ids that reach paths pass lib's file-name
// rule (qy::text::is_file_name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovemark {

// "task-{name}-{run id}" with every "." and ":" turned into "_", the name
// tmux really gives the session when session_fault finds nothing.
std::string session_name(std::string_view task, std::string_view run_id);

// Why tmux would give the task's run sessions another name than
// session_name (lib's tmux name guard: a backslash, a control or C1
// character, "$" before a letter...), or nothing. Such a task is not run.
std::optional<std::string_view> session_fault(std::string_view task);

}  // namespace drovemark
