// The agents' task folders: which directories are task roots, which file of
// a folder is its task document ("TASK.md", then "SYSTEM.md", then
// "PROTOCOL.md"; or a loose "<slug>.md"), and what a document says: its
// title, fields such as priority and status, the directories it names in
// code spans, the GitHub repositories it mentions and the pull requests it
// cites. Also the small helpers the surface shares: "~" expansion, the spool
// and the claimed-path test.
// The environment and the folders are read again on every call; documents
// are read through the surface's file gate, and what was made of a document
// is reused while the file is unchanged. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/work/surface.hpp"

namespace quillory::surface {

// JOLV_TASKS_DIR (":"-separated) or the default root; duplicates (equal
// component by component) dropped, first-seen order kept. A variable that
// holds only ":" gives no roots at all.
std::vector<std::filesystem::path> tasks_dirs();
// HOME joined with "velbrook/tasks" (relative when HOME is unset or empty):
// the one default task root, also the request desk's.
std::filesystem::path default_tasks_root();

// Trimmed; "~" and a leading "~/" expanded from HOME when it is set.
std::filesystem::path expand_path(std::string_view text);

// The paste spool: the server's one spool rule.
std::filesystem::path spool_dir();

std::vector<Task> scan_tasks(const std::filesystem::path& root);

// "key: value" lines (list dashes, bold and quote marks removed), keys
// ASCII-lower-cased, the first occurrence of a key winning.
std::map<std::string, std::string> fields(std::string_view doc);
// The text after the first non-empty "# Task:" line.
std::optional<std::string> title_of(std::string_view doc);
// The text before " — " and " - ", cut at words to at most 48 bytes, "…"
// marking a cut.
std::string headline(std::string_view text);
// True when path equals a claim, lies under one, or holds one (bytewise).
bool path_claimed(const std::vector<std::string>& claims, std::string_view path);

// The pieces of a document the scan uses, from its text alone.
std::vector<std::string> code_span_paths(std::string_view doc);  // raw span texts that look like paths
std::vector<std::string> repos_of(std::string_view doc);
std::vector<std::uint32_t> cited_prs(std::string_view doc);

// Whether two paths are the same, component by component ("a/b/" is
// "a/b", "a/./b" is "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Environment text: set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quillory::surface
