// The paste routes and their rows in the route table: POST "/paste" (JSON),
// "/paste-form" (URL-encoded), "/paste-multipart", "/upload",
// "/api/report-bug" and "/upgrade"; and the OpenAPI entries of the paste
// routes. Handlers read UUCP_SPOOL and BASE_PATH at every request and take
// the session table from the shared state. Safe on every worker thread.
#pragma once

#include <functional>
#include <string>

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
// IPFS CIDs of every index record, each paste read under a share of the
// work budget and with no lock held (a paste over a MiB is tagged from its
// first MiB, and gets no IPFS CID here), then rewrites index.jsonl under
// the index's rewrite lock through a temporary file, keeping every line
// appended meanwhile; {"total":N,"upgraded":M}, 409 while another run is
// going on, or 500 with the error when the index cannot be written. gone
// tells that the client left (the run then stops, writing nothing).
qy::http::Response upgrade(const std::string& spool, const std::function<bool()>& gone = {});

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
