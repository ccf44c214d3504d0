// A run's tmux session name, with the characters tmux would rewrite already
// replaced. Task names and run ids that reach paths pass lib's file-name
// rule (qy::text::is_file_name).
#pragma once

#include <string>
#include <string_view>

namespace drovemark {

// "task-{name}-{run id}" with every "." and ":" turned into "_", the name
// tmux really gives the session.
std::string session_name(std::string_view task, std::string_view run_id);

}  // namespace drovemark
