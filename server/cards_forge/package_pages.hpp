// The package page and the workflow listing over the package routes store
// (rows 4 and 8). The page's script calls the package API rows (5-7).
// Pure over the store; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/response.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/core/routes.hpp"

namespace quillory::cards_forge {

// The whole HTML page for a base path (untrimmed; escaped by context).
std::string packages_page(const package_routes::PackageRoutes& store, std::string_view base);
// 200 with the workflow answer, or 500 {"error","ok":false}.
qy::http::Response workflows_answer(const package_routes::PackageRoutes& store);

void register_package_pages(core::RouteSink& sink);

}  // namespace quillory::cards_forge
