// The web-server fronts page, GET /tile/nginx-fronts: reads the outside
// fronts service's inventory and two graphs on every request (base URL
// NGINX_FRONTS_URL) and renders counts, the down fronts grouped by their
// configuration file, and the graphs as images. Keeps nothing between
// requests; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "lib/http/client.hpp"
#include "lib/http/response.hpp"

namespace quillory::handlers {

// The body of a 2xx answer that is valid UTF-8; none for a failed request,
// another status or a body that is not text.
std::optional<std::string> nginx_fronts_get(const qy::http::Client& client, const std::string& url);

// NGINX_FRONTS_URL without trailing "/", else "http://127.0.0.1:18161".
std::string nginx_fronts_base();

qy::http::Response nginx_fronts_tile(qy::http::Request& req);

}  // namespace quillory::handlers
