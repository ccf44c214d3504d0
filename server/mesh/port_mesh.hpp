// Port routes over the mesh and the ports routes: the payload and message of
// a port route, the share of a tile into the local block store, and the
// handlers of "/tile/ports…" and "/api/ports…" (rows 185-193). The assign
// route needs an agent and waits on peers from the outbound-wait pool.
// Functions are safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/routes.hpp"
#include "server/mesh/assignments.hpp"
#include "server/mesh/registry.hpp"
#include "server/model/mesh.hpp"

namespace quillory::accounts {
class Sessions;
}
namespace quillory::mesh {
class MeshState;
}

namespace quillory::ports {

// MESH_RELAY_ID (when set and UTF-8, also empty), else "relay-local".
std::string sender_relay_id();

nlohmann::json route_payload(const Registry& registry, const Assignment& assignment);
model::MeshMessage route_message(const std::string& sender_id, const std::string& payload);
std::expected<nlohmann::json, std::string> share_tile(const Registry& registry, std::string_view name);

// What the ports handlers use; tests give their own.
struct PortsContext {
  AssignmentStore* store = nullptr;                  // the process's own when null
  std::shared_ptr<mesh::MeshState> mesh;             // no targets when null
  std::shared_ptr<accounts::Sessions> sessions;      // who may assign
};

void register_port_routes(core::RouteSink& sink, PortsContext ctx);

}  // namespace quillory::ports
