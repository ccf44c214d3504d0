// What a directory a task names is in git terms, read from the files inside
// ".git" (no git program is run): the checked-out branch or a detached head,
// and for a linked worktree the main checkout. Also "owner/repo" from a
// remote URL. Stateless and safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/work/surface.hpp"

namespace quillory::surface {

GitRef git_ref(std::string_view path);
// The branch HEAD names, or "detached@" and the first 7 hex digits.
std::optional<std::string> read_head(const std::filesystem::path& git_dir);
// ".git" exists inside the path (any kind of entry).
bool looks_like_checkout(std::string_view path);
std::optional<std::string> repo_pair(std::string_view url);
// p itself when absolute, else base joined with p.
std::filesystem::path join_from(const std::filesystem::path& base, std::string_view p);

}  // namespace quillory::surface
