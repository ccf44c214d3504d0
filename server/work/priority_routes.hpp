// The priority queue's rows of the route table (68-73: the page, the list,
// the scan, one item, decide, the log), and what the queue hands to other
// subsystems at start-up: the paste page's queue item and the task
// surface's approvals.
#pragma once

#include "server/core/routes.hpp"

namespace quillory::priority {

void register_routes(core::RouteSink& sink);

}  // namespace quillory::priority
