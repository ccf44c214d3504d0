// The pad page and its package files, all answered from memory: GET
// "/pad/" (and "/pad") serves the page, GET "/pad/pkg/{file}" the loader
// "vunst_wasm.js" and the module "vunst_wasm_bg.wasm" (names compared byte
// for byte; any other name is 404 "asset not found" without content type
// or Cache-Control), and GET "/pad/samples/d{digit}.raw" the ten spoken
// digits the numbers-station voice is made of. The page reads two settings
// on every request: BASE_PATH (where it loads its module from and posts to)
// and PAD_CORS_PROXY (the proxy its fetches fall back to; empty: none).
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/http/router.hpp"

namespace quillory::handlers {

qy::http::Response pad_page(qy::http::Request& req);
qy::http::Response pad_asset(qy::http::Request& req);
qy::http::Response pad_sample(qy::http::Request& req);

// The page for a base path and proxy setting.
std::string render_pad_page(std::string_view base_path, std::string_view cors_proxy);

// Registers the pad's routes that are not rows of the route table: GET
// "/pad/samples/{file}", and GET "/pad/pkg/{tail:.*}" so that a deeper path
// under the package folder is "asset not found" like any other name.
void add_pad_routes(qy::http::Router& router);

}  // namespace quillory::handlers
