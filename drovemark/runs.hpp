// Reading run directories back: a folder's run directories newest first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace drovemark {

// Names of the directories in dir (links followed), as text, in descending
// byte order; empty when dir cannot be listed.
std::vector<std::string> run_ids_newest_first(const std::filesystem::path& dir);

}  // namespace drovemark
