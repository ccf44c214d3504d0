// The paste routes and their rows in the route table: POST "/paste" (JSON),
// "/paste-form" (URL-encoded), "/paste-multipart", "/upload",
// "/api/report-bug" and "/upgrade"; and the OpenAPI entries of the paste
// routes. Handlers read UUCP_SPOOL and BASE_PATH at every request and take
// the session table from the shared state. Safe on every worker thread.
#pragma once

#include <nlohmann/json.hpp>

#include "lib/http/multipart.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/openapi.hpp"

namespace quillory::core {
class RouteSink;
}
namespace quillory::accounts {
class Sessions;
}

namespace quillory::handlers {

qy::http::Response create_paste(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response create_paste_form(qy::http::Request& req, accounts::Sessions& sessions);
// Each field and the whole body at most 268,435,456 bytes unless the limits
// say otherwise.
qy::http::Response create_paste_multipart(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response create_paste_multipart(qy::http::Request& req, accounts::Sessions& sessions,
                                          const qy::http::MultipartLimits& limits);

// POST "/upgrade": recomputes tags, descriptions, empty titles and missing
// IPFS CIDs of every index record and rewrites index.jsonl under the index
// lock through a temporary file; {"total":N,"upgraded":M}, or 500 with the
// error when the index cannot be written.
qy::http::Response upgrade(const std::string& spool);

// Binds the six rows above to the route table.
void register_paste_routes(core::RouteSink& sink);

// OpenAPI entries: "/pastebin/paste", "/pastebin/paste/{id}",
// "/pastebin/browse", the schemas Paste and Response, and the bodies of the
// form and multipart paste routes (PasteFields), of the account and login
// routes (Credentials) and their answers (AccountCreated, AgentLogin).
core::ApiPath openapi_create_paste();
core::ApiPath openapi_get_paste();
core::ApiPath openapi_browse();
core::ApiSchema openapi_paste_schema();
core::ApiSchema openapi_response_schema();
core::ApiSchema openapi_paste_fields_schema();
core::ApiSchema openapi_credentials_schema();
core::ApiSchema openapi_account_created_schema();
core::ApiSchema openapi_agent_login_schema();
// Adds the three paths (tag "handlers") and the schemas above.
void add_paste_openapi(core::OpenApiDoc& doc);

}  // namespace quillory::handlers
