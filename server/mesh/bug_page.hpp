// GET "/report-bug": the bug report form with the server's diagnostics, the
// mesh peer table and the host's recent capture logs. Safe from any thread.
#pragma once

#include <string>

#include "lib/http/response.hpp"

namespace quillory::mesh {
class MeshState;
}

namespace quillory::handlers {

// The page for this base path (BASE_PATH), peer table text and log list.
std::string render_report_bug_page(const std::string& base, const std::string& peer_json, const std::string& logs);
// No mesh state reads as an empty peer table.
qy::http::Response report_bug_page(const mesh::MeshState* mesh);

}  // namespace quillory::handlers
