// The feed, the blackboard and the operations pages, bound to their rows:
// 28 and 29 (the OODA frame and page), 103 (the blackboard), 201, 203 and
// 204 (the hydration, tile mount and web-tile pages).
#pragma once

#include "server/core/routes.hpp"

namespace quillory::work {

void register_feed_routes(core::RouteSink& sink);

}  // namespace quillory::work
