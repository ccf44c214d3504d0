// The route rows this folder serves (see server/core/routes.hpp).
#pragma once

#include "server/core/routes.hpp"

namespace quillory::cards_forge {

void register_routes(core::RouteSink& sink);

}  // namespace quillory::cards_forge
