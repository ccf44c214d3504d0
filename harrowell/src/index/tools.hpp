// The tool catalogue: which files of the tools directory count as tools,
// and each script's description and usage flags from its leading comment
// lines. Reads the disk afresh on every call; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harrowell {

struct Tool {
  std::string name;
  std::string path;
  std::string description;
  std::vector<std::pair<std::string, std::string>> flags;  // (flag, help)
  bool operator==(const Tool&) const = default;
};

// At most this many leading lines of a script are examined.
inline constexpr std::size_t kToolHeaderLines = 120;

// Whether a file name counts as a tool.
bool is_tool_name(std::string_view name);

// The tools in byte order of their names; none when dir cannot be read.
std::vector<Tool> read_tools(const std::filesystem::path& dir);
Tool read_tool(const std::filesystem::path& dir, const std::string& name);
// The header of a script's text.
Tool tool_of_text(std::string name, std::string path, std::string_view text);

// {"description","flags":[{"flag","help"}],"name","path"}
nlohmann::json tool_json(const Tool& t);

}  // namespace harrowell
