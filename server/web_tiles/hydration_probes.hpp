// The probes the hydration components share: whole-file reads, first
// matching lines, sorted listings, git metadata and the environment. Every
// probe answers a negative finding instead of failing. Internal to the
// hydration unit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/web_tiles/hydration.hpp"

namespace quillory::hydration::probe {

namespace fs = std::filesystem;

// A variable that the environment holds as valid UTF-8 (empty included).
std::optional<std::string> env(const char* name);

// Both follow symbolic links and are false when the path cannot be examined.
bool is_file(const fs::path& p);
bool is_dir(const fs::path& p);
bool exists(const fs::path& p);

// The whole file as UTF-8 text; none when unreadable or not UTF-8.
std::optional<std::string> read(const fs::path& p);
// The text split at "\n", each piece without one trailing "\r".
std::vector<std::string_view> lines(std::string_view text);
// The first line containing needle, trimmed.
std::optional<std::string> first_line_with(const fs::path& p, std::string_view needle);
// Entry names of dir ending in suffix, valid UTF-8 only, sorted by bytes.
std::vector<std::string> files_in(const fs::path& dir, std::string_view suffix);

std::optional<fs::path> git_dir(const fs::path& root);
fs::path common_dir(const fs::path& git_dir);
// "{name} → {url}" for each url line of each remote section, the URL
// without user information or query.
std::vector<std::string> git_remotes(const fs::path& root);

// Path text as shown in evidence.
std::string text_of(const fs::path& p);

}  // namespace quillory::hydration::probe

namespace quillory::hydration {
// The six host components (rows 14 to 19), in catalogue order.
std::vector<Slot> scan_host(const std::filesystem::path& root);
}  // namespace quillory::hydration
