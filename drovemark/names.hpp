// The rules for names that reach paths and tmux: a task name or run id from
// a request is one directory-entry name, and a run's tmux session name has
// the characters tmux would rewrite already replaced.
#pragma once

#include <string>
#include <string_view>

namespace drovemark {

// Not empty, not "." or "..", no "/" and no NUL byte.
bool is_entry_name(std::string_view name);

// "task-{name}-{run id}" with every "." and ":" turned into "_", the name
// tmux really gives the session.
std::string session_name(std::string_view task, std::string_view run_id);

}  // namespace drovemark
