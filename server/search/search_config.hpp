// The search configuration: which document roots, git working trees and
// chat log directories a search reads, and eight budgets bounding those
// walks. It lives in search-config.json (SEARCH_CONFIG, else in the spool);
// without a readable file it is derived from the environment. Never cached:
// every consumer calls load(). No lock: a save replaces the file with one
// rename, so a load sees the old or the new file whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillory::search_config {

struct Budgets {
  std::uint64_t git_max_files = 200'000;
  std::uint64_t git_content_files = 5'000;
  std::uint64_t git_content_bytes = 67'108'864;
  std::uint64_t chat_max_files = 80'000;
  std::uint64_t chat_max_read = 400;
  std::uint64_t chat_max_bytes = 33'554'432;
  std::uint64_t doc_max_files = 20'000;
  std::uint64_t doc_max_bytes = 67'108'864;
  bool operator==(const Budgets&) const = default;
};

struct SearchConfig {
  std::vector<std::string> docs;
  std::vector<std::string> git;
  std::vector<std::string> chats;
  Budgets budgets;
  bool operator==(const SearchConfig&) const = default;
};

// Readers (the file and request bodies alike) and writers.
std::expected<SearchConfig, std::string> read(std::string_view text);
std::string write_compact(const SearchConfig& c);
// Two-space indent, followed by one line feed.
std::string write_pretty(const SearchConfig& c);
// Members in name order (for JSON answers).
nlohmann::json to_json(const SearchConfig& c);
nlohmann::json to_json(const Budgets& b);

std::string path();
SearchConfig load();
std::expected<void, std::string> save(const SearchConfig& c);
SearchConfig from_env();
std::string home();
std::vector<std::string> default_chat_roots();
// Trims, drops blanks and repeats, refuses relative roots and "/", clamps
// the budgets; gives notes for roots that do not exist.
std::expected<std::vector<std::string>, std::string> validate(SearchConfig& c);
std::vector<std::string> missing_roots(const SearchConfig& c);
// Roots posted through the API narrow what the operator configured, never
// widen it: every root of every kind must lie (links resolved as far as the
// path exists) inside a root of the environment (from_env(): SEARCH_DIRS,
// GIT_MOUNTS, JOLV_CHAT_LOGS and their defaults). The refusal text names
// the first root that does not, and its setting.
std::optional<std::string> outside_operator_roots(const SearchConfig& c);
// True when path, resolved, lies inside one of the resolved roots
// (component by component).
bool under_roots(std::string_view path, const std::vector<std::string>& roots);
std::string esc(std::string_view s);

// The home used when HOME is not an absolute path naming a folder.
inline constexpr std::string_view kFallbackHome = "/home/jolv";

}  // namespace quillory::search_config
