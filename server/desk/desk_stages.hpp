// The desk's write stages and its routes: GET "/ostrevo" (the page) and
// "/api/ostrevo" (the Desk as JSON), open to all; POST "/api/ostrevo/tag",
// "/relate", "/enrich", "/fetch" and "/build" for any identified agent
// (401 otherwise). Each stage logs one audit line naming the agent.
//
// The tag stage is the one desk code that rewrites the spool catalogue. It
// holds handlers::IndexWriteLock (the index writers' lock of this process
// and of batch runs) and an exclusive flock on index.jsonl itself from the
// read to the rename, so no append made meanwhile is lost. Whole files (the catalogue,
// relate.json, dossier.json, digest.md) are replaced through unique
// temporaries and a rename.
//
// The enrich stage calls the outside task enricher (OSTREVO_ENRICHER) one
// task at a time, each call with its own deadline and a reply cap; its row
// waits on the outbound pool. Results are recorded as pastes whose ids come
// from the intake's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/desk/xref_records.hpp"
#include "server/model/bodies.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::ostrevo {

// TagBody, RecordBody, EnrichBody and their readers: server/model/bodies.hpp.

// {"already","dry_run","index","query","tagged"} or the failing step's text.
// agent names who asked, for the audit lines.
std::expected<nlohmann::json, std::string> tag_posts(const std::string& spool, bool dry_run, const std::string& agent = "");

// The relate object, written to relate.json; graph is the cross-reference
// build (the server's is xref::build with the desk word and 200 rows).
// The texts are read within the desk's bounds (desk.hpp); reserve, when
// given, is told their bytes before any is read, and false ends the stage
// with the error "refused" and nothing written.
using GraphBuild = std::function<xref::Graph(const std::string& spool, const std::string& q)>;
std::expected<nlohmann::json, std::string> relate(const std::string& spool,
                                                  const std::function<bool(std::uint64_t)>& reserve = {});
std::expected<nlohmann::json, std::string> relate_with(const std::string& spool, const GraphBuild& graph,
                                                       const std::function<bool(std::uint64_t)>& reserve = {});

// A paste through the intake; its id, or none (logged).
std::optional<std::string> record(const std::string& spool, const std::string& title, const std::string& text);

// The enricher's deadline per call (tests shorten it) and reply cap.
std::chrono::milliseconds& enricher_timeout();
inline constexpr std::uint64_t kEnricherReplyCap = 16u << 20;
std::expected<nlohmann::json, std::string> call_enricher(const std::string& base, const nlohmann::json& request);

// The 401 of the write stages, or the agent.
qy::http::Response no_agent();
std::expected<std::string, qy::http::Response> gate(const qy::http::Request& req, accounts::Sessions& sessions);

qy::http::Response page(const qy::http::Request& req);
qy::http::Response api(const qy::http::Request& req);
qy::http::Response tag(const qy::http::Request& req, accounts::Sessions& sessions, const TagBody& body);
qy::http::Response relate_handler(const qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response enrich(const qy::http::Request& req, accounts::Sessions& sessions, const EnrichBody& body);
qy::http::Response fetch_handler(const qy::http::Request& req, accounts::Sessions& sessions, const RecordBody& body);
qy::http::Response build(const qy::http::Request& req, accounts::Sessions& sessions, const RecordBody& body);

}  // namespace quillory::ostrevo

namespace quillory::desk {

// Rows 26, 27 and 31–35.
void register_desk_routes(core::RouteSink& sink);

}  // namespace quillory::desk
