// The rows of the server's route table that subsystem 16 serves.
#pragma once

#include "server/core/routes.hpp"

namespace quillory::archives {

void register_routes(core::RouteSink& sink);

}  // namespace quillory::archives
