// Run directories read back: a folder's run directories newest first, a
// task's runs as full records or short summaries, and the task detail.
// Every failure degrades to a default; nothing here writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drovemark/entry.hpp"
#include "drovemark/text_forms.hpp"

namespace drovemark {

// Names of the directories in dir (links followed), as text, in descending
// byte order; empty when dir cannot be listed.
std::vector<std::string> run_ids_newest_first(const std::filesystem::path& dir);

// The last line of a file (a final line feed starts no line, a carriage
// return before it is dropped), read backwards from the end in 4 KiB
// blocks; none when the file cannot be read or the line is longer than
// max_line.
std::optional<std::string> last_line(const std::filesystem::path& file, std::size_t max_line = 1u << 20);

// "{tmux_logs}/capture-task-{name}-{run id}.cast": the file the recorder writes.
std::filesystem::path capture_cast(const App& app, const std::string& name, const std::string& run_id);

// Full records (the last 50 events, the capture cast, the session, the
// traces, the capture status) or summaries (the last event's kind), newest
// first.
Json runs_for(const App& app, const std::string& name, bool full);

// The summaries of a task's newest runs (at most limit of them) and the
// number of its runs: the list reads no event log beyond those.
struct RecentRuns {
  Json newest = Json::array();
  std::size_t count = 0;
};
RecentRuns recent_runs(const App& app, const std::string& name, std::size_t limit);

// The detail of one task: its record's previews and members, its logs and
// its three newest runs. A refused name gives the defaults.
Json task_detail(const App& app, const std::string& name);

}  // namespace drovemark
