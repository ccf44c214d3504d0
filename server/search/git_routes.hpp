// The git search and index routes, the git tree pages and the search
// configuration routes and page, bound to their rows by
// register_search_routes. Callable directly (tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/search/file_view.hpp"
#include "server/search/search_core.hpp"

namespace quillory::accounts { class Sessions; }
namespace quillory::git_mount { struct DirEntry; }

namespace quillory::handlers {

struct GitSearchOutcome {
  std::vector<nlohmann::json> hits;  // name hits first
  std::uint64_t indexed = 0;
  bool truncated = false;
};
// Holds the git mount cache for the whole search.
GitSearchOutcome git_search_task(const std::string& q, std::uint64_t limit, bool content, search_core::MatchMode mode,
                                 std::uint64_t content_files, std::uint64_t content_bytes);

qy::http::Response api_git_search(qy::http::Request& req);
qy::http::Response api_git_index(qy::http::Request& req);
qy::http::Response api_git_reindex(qy::http::Request& req);
qy::http::Response git_browse(qy::http::Request& req);
qy::http::Response git_browse_mount(qy::http::Request& req);
qy::http::Response git_view_file(qy::http::Request& req);
// Takes the git mount cache itself: call without holding it. The file page: the text, or the "file too large to show" section with
// the raw link when the file passed the view bound.
qy::http::Response git_view_file_content(const std::string& mount_id, const std::string& path,
                                         const file_view::ViewRead& view, const std::string& base);
std::string git_browse_row(const std::string& base, const std::string& mount, const git_mount::DirEntry& e);
std::string git_size_text(std::uint64_t size);

qy::http::Response search_config_get(qy::http::Request& req);
qy::http::Response search_config_page(qy::http::Request& req);

}  // namespace quillory::handlers

namespace quillory::search_config {
// POST "/api/search-config": an identified agent saves; the git mounts are
// replaced at once and re-indexed on a thread of its own.
qy::http::Response api_post(qy::http::Request& req, accounts::Sessions* sessions);
// Tests: wait until the re-index threads started by saves have finished.
void wait_for_reindex();
}  // namespace quillory::search_config
