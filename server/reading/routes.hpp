// The reading routes of the paste server: home, browse, the paste page and
// its split view, raw text, preview, animation results, spool files and the
// animation job submission and the pad page with its package files, bound
// to their rows of the route table.
#pragma once

#include "server/core/routes.hpp"

namespace quillory::handlers {

void register_reading_routes(quillory::core::RouteSink& sink);

}  // namespace quillory::handlers
