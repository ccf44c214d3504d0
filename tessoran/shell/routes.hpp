// The route table of the HTTP service, in registration order, on the
// satellite profile: 405 with "Allow", HEAD on every GET, no cross-origin
// layer, no fallback. Later features add their rows in routes.cpp.
#pragma once

#include "lib/http/router.hpp"
#include "tessoran/shell/app.hpp"

namespace tessoran {

qy::http::App http_app(const AppPtr& app);

}  // namespace tessoran
