// Fix dispatch: the finding's task directory with SYSTEM.md and SKILL.md, a
// tmux window running the task runner on it, and the new state entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scrutel/config.hpp"

namespace scrutel {

struct TmuxResult {
  std::string out;
  std::string err;
  bool ok = false;
  bool timed_out = false;
};

// Runs tmux with args (no shell), under the app's deadline; the whole
// process group is killed when it passes. starts_server: the call may start
// the tmux server, which then outlives it.
TmuxResult tmux(const App& app, const std::vector<std::string>& args, bool starts_server = false);

// The session fix windows open in when none is configured: one of this
// program's own, made by the first fix that needs it, so that its windows
// never land in another program's sessions on the same tmux server.
inline constexpr std::string_view kOwnSession = "scrutel";

// The current UTC time as 2026-11-11T09:05:07Z.
std::string now_iso();

// The member's string, or the empty text.
std::string field(const nlohmann::json& finding, const char* key);
std::string system_md(const nlohmann::json& finding);
std::string skill_md(const nlohmann::json& finding);

// The first task-runner on PATH that is an executable regular file, else
// the bare name.
std::string find_runner(const char* path_env);
std::string command_text(const std::string& runner, const std::string& task_dir);

// Writes the task directory and opens the window; gives the state entry.
nlohmann::json dispatch(const App& app, const std::string& id, const nlohmann::json& finding);

}  // namespace scrutel
