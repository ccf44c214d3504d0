// The task side of the work folder's routes: the task pages (76, 77), the
// flake analyser (150, 151) and the task attachments tile (182-184).
#pragma once

#include "server/core/routes.hpp"

namespace quillory::work {

void register_task_routes(core::RouteSink& sink);

}  // namespace quillory::work
