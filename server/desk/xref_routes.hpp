// The cross-reference routes: GET "/xref" (the page; it also stores the
// plan, built from up to 500 rows when the page's limit cut the graph),
// GET "/api/xref" (the graph as JSON with its "plan") and GET "/xref/plan"
// (the plan as Markdown, up to 500 rows, nothing written). "q", "project"
// are read with priority_param, "limit" with the whole-number reader (400
// for anything but digits); the limit is 1..500, else 120.
// A build that throws answers 500 with its text ("xref view failed: …",
// {"error":…}, "plan failed: …"). Open routes, like the task pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/desk/xref_records.hpp"

namespace quillory::xref {

using Builder = std::function<Graph(const std::string& spool, std::string_view q, std::string_view project,
                                    std::uint64_t limit)>;

// The limit read (none when absent) from 1 to 500; else 120.
std::uint64_t limit_param(std::optional<std::uint64_t> n);

}  // namespace quillory::xref

namespace quillory::handlers {

qy::http::Response xref_page(const qy::http::Request& req, const xref::Builder& build);
qy::http::Response api_xref(const qy::http::Request& req, const xref::Builder& build);
qy::http::Response xref_plan(const qy::http::Request& req, const xref::Builder& build);

}  // namespace quillory::handlers

namespace quillory::desk {

// Rows 78–80 over xref::shared_builder (tests give their own builder).
void register_routes(core::RouteSink& sink);
void register_routes(core::RouteSink& sink, xref::Builder build);

}  // namespace quillory::desk
