// The pages people read: the home page with the new-paste form, the browse
// page over the cached spool index, and the paste page with its file-page
// variants. Each request reads the environment (BASE_PATH, UUCP_SPOOL) and
// the spool anew; the index comes from the shared cached view.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/state.hpp"

namespace quillory::handlers {

qy::http::Response index(qy::http::Request& req);
qy::http::Response browse(qy::http::Request& req);
qy::http::Response get_paste(qy::http::Request& req, const core::State& state);

// The home page for a reply target (escaped inside).
std::string render_home_page(std::string_view base, std::string_view reply_to);

}  // namespace quillory::handlers
