// The findings file (read only) and the resolution state file "state.json"
// in the state directory. Every call goes to the disk; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace scrutel {

namespace fs = std::filesystem;

// Files larger than this are refused: both are read whole per request.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

// The elements of the file's "findings" array, or the message
// "{path}: {error}" / "{path}: no findings array".
std::expected<nlohmann::json, std::string> load_findings(const fs::path& path);

struct LoadedState {
  nlohmann::json state = nlohmann::json::object();
  // A "state.json" is there but does not read as an object.
  bool broken = false;
};
LoadedState load_state_checked(const fs::path& state_dir);
// The top-level object of state.json; the empty object on any problem.
nlohmann::json load_state(const fs::path& state_dir);

// Pretty JSON with sorted keys and a final line feed.
std::string state_text(const nlohmann::json& state);
// Writes state.json through a unique temporary and a rename.
std::expected<void, std::string> save_state(const fs::path& state_dir, const nlohmann::json& state);

// One change of the state under the process lock: load, change, save. A
// broken state.json is first moved aside to "state.json.broken-{stamp}".
std::expected<void, std::string> change_state(const fs::path& state_dir, std::mutex& lock,
                                              const std::function<void(nlohmann::json&)>& change);

// The first finding whose "id" is a string equal to id, or null.
const nlohmann::json* find_finding(const nlohmann::json& findings, std::string_view id);

}  // namespace scrutel
