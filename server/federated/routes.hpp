// The rows of the server's route table that subsystem 15 serves here: the
// tool server and the pipeline API proxy.
#pragma once

#include "server/core/routes.hpp"

namespace quillory::federated {

void register_routes(core::RouteSink& sink);

}  // namespace quillory::federated
