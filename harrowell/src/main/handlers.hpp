// The handlers of the route table, one file each in src/main.
#pragma once

#include "harrowell/src/main/routes.hpp"

namespace harrowell {

// GET "/": the home page from the snapshot as it is (a refresh in its
// query is left alone: a read never rescans). POST "/": the same after a
// rescan, under the cross-site rule.
qy::http::Response root(const AppPtr& app, const Input& in);
qy::http::Response root_refresh(const AppPtr& app, const Input& in);
// GET "/repo": one repository (outbound: a git run and a GitHub refresh).
qy::http::Response repo(const AppPtr& app, const Input& in);
// GET "/dead": the names GitHub has dropped.
qy::http::Response dead_route(const AppPtr& app, const Input& in);
// GET "/index.json": the index document from the snapshot as it is;
// POST "/index.json": the same after a rescan, under the cross-site rule.
qy::http::Response index_route(const AppPtr& app, const Input& in);
qy::http::Response index_refresh(const AppPtr& app, const Input& in);
// GET "/similar": name mode ("name", else "repo") or duplicate-name groups.
qy::http::Response similar_route(const AppPtr& app, const Input& in);
// GET "/related": README twins of a repository, or the print pass's state.
qy::http::Response related_route(const AppPtr& app, const Input& in);
// The page frame of both: title, subtitle and body (markup), and the
// repository to link back to ("" for none).
std::string similar_page(std::string_view prefix, std::string_view route, std::string_view title,
                         std::string_view subtitle, std::string_view body, std::string_view repo);

// GET "/health": the warming or the up document; never starts a scan.
qy::http::Response health(const AppPtr& app, const Input& in);
nlohmann::json health_document(const App& app);

// POST "/run": one tool action (its result document as JSON or the page).
qy::http::Response run(const AppPtr& app, const Input& in);
// GET "/check?repo=": the check action for one repository.
qy::http::Response check_page(const AppPtr& app, const Input& in);
// Accept is visible ASCII and names application/json.
bool accepts_json(const qy::http::Headers& headers);
// GET "/telemetry": the log as it is on disk.
qy::http::Response telemetry(const AppPtr& app, const Input& in);
// GET "/stats": the statistics page over the log.
qy::http::Response stats(const AppPtr& app, const Input& in);
std::string stats_page(const App& app, std::string_view prefix);

// POST "/share": the form's content as a paste on the paste server.
qy::http::Response share(const AppPtr& app, const Input& in);

}  // namespace harrowell
