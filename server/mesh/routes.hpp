// The routes of the peer mesh, the port registry and the bug report page,
// and the mesh's start-up step.
#pragma once

#include <memory>

#include "server/core/routes.hpp"
#include "server/core/settings.hpp"

namespace quillory::mesh {

class MeshState;

// Rows 98-101 (mesh), 164 (bug report page) and 185-193 (ports).
void register_routes(core::RouteSink& sink);
// Rows 98-101 over one mesh state (tests give their own).
void register_mesh_routes(core::RouteSink& sink, std::shared_ptr<MeshState> mesh);

// Config from the settings, storage from MESH_DATA_DIR, the state with its
// three tasks started, and the INFO line "Mesh networking started (relay …)".
std::shared_ptr<MeshState> start_mesh(const core::Settings& settings);

}  // namespace quillory::mesh
