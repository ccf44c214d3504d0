// Where a request arrived from the client's point of view: the scheme and
// host (forwarding headers first) and the absolute base URL links are built
// on. Pure functions (normalized_base_url reads BASE_URL at each call); safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.hpp"

namespace quillory::handlers {

// Scheme and host the request arrived under: Forwarded, then
// X-Forwarded-Proto / X-Forwarded-Host, then Host, then the loopback address.
struct ConnectionInfo {
  std::string scheme;
  std::string host;
};
ConnectionInfo connection_info(const qy::http::Request& req);

// BASE_URL (trailing "/" removed, base path appended unless already there),
// else scheme://host + base path.
std::string normalized_base_url(const qy::http::Request& req, std::string_view base_path);

}  // namespace quillory::handlers
