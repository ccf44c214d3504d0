// The "Task chain" page: one row per task showing task → capture logs →
// worktree branch → pull request → approval, then the worktrees no task
// names. A function of the view and the link prefix; the only reads are
// two existence tests in the logs cell. Every text from the view is
// HTML-escaped; link targets are percent-encoded. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/work/surface.hpp"

namespace quillory::surface {

std::string render_page(std::string_view base, const View& view);

std::string badge(std::string_view text);
std::string url_encode(std::string_view text);
std::string file_link(std::string_view base, std::string_view path, std::string_view label);

std::string render_git(const Task& t);
std::string render_prs(const Task& t);
std::string render_logs(std::string_view base, const Task& t);
std::string render_approvals(std::string_view base, const Task& t);

}  // namespace quillory::surface
