// Rows 98-101: the peer list and the three routes other members post to.
#include <cstdlib>

#include "lib/http/body.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/mesh/assignments.hpp"
#include "server/mesh/bug_page.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/port_mesh.hpp"
#include "server/mesh/routes.hpp"

namespace quillory::mesh {

namespace {

using qy::http::Request;
using qy::http::Response;
using model::MeshMessageKind;

bool changes_state(MeshMessageKind k) {
  return k == MeshMessageKind::IdentityAnnounce || k == MeshMessageKind::AvatarSync ||
         k == MeshMessageKind::PortRoute;
}

Response ok() { return Response::json(200, R"({"ok":true})"); }

Response receive(Request& req, const std::shared_ptr<MeshState>& mesh) {
  if (!mesh) return Response::text(501, "mesh networking is not running");
  if (!mesh->secret_accepted(req.header(kSecretHeader))) return Response::text(403, "mesh secret missing or wrong");
  auto m = qy::http::json_body(req, model::read_mesh_message);
  if (!m) return m.error();
  // Only a peer the relays vouched for may change what is stored here.
  if (changes_state(m->kind) && !mesh->is_known_peer(m->from))
    return Response::text(403, "sender is not a known peer: " + qy::text::debug_quoted(m->from));
  if (auto handled = mesh->handle_message(*m); !handled) return Response::text(500, handled.error());
  return ok();
}

}  // namespace

void register_mesh_routes(core::RouteSink& sink, std::shared_ptr<MeshState> mesh) {
  sink.add(98, "GET", "/api/mesh/peers", [mesh](Request&) {
    return Response::json(200, mesh ? model::write_mesh_peers(mesh->get_peers()) : std::string("[]"));
  });
  sink.add(99, "POST", "/api/mesh/ping", [mesh](Request& req) { return receive(req, mesh); });
  sink.add(100, "POST", "/api/mesh/message", [mesh](Request& req) { return receive(req, mesh); });
  sink.add(101, "POST", "/api/mesh/announce", [mesh](Request& req) {
    if (!mesh) return Response::text(501, "mesh networking is not running");
    if (!mesh->secret_accepted(req.header(kSecretHeader))) return Response::text(403, "mesh secret missing or wrong");
    auto identity = qy::http::json_body(req, model::read_identity, kMaxRecordBytes);
    if (!identity) return identity.error();
    // The same rule as an identity announced by message: only known peers.
    if (!mesh->is_known_identity(identity->id))
      return Response::text(403, "identity is not a known peer's: " + qy::text::debug_quoted(identity->id));
    if (auto saved = mesh->storage().save_identity(*identity); !saved) return Response::text(500, saved.error());
    return ok();
  });
}

void register_routes(core::RouteSink& sink) {
  const auto& state = sink.state();
  register_mesh_routes(sink, state.mesh);
  sink.add(164, "GET", "/report-bug",
           [mesh = state.mesh](Request&) { return quillory::handlers::report_bug_page(mesh.get()); });
  ports::register_port_routes(sink, ports::PortsContext{nullptr, state.mesh, state.sessions});
}

std::shared_ptr<MeshState> start_mesh(const core::Settings& s) {
  MeshConfig config;
  config.relay_id = s.mesh_relay_id;
  config.peer_relays = s.mesh_peer_relays;
  if (const char* secret = std::getenv("MESH_SHARED_SECRET")) config.shared_secret = secret;
  std::optional<std::filesystem::path> dir;
  if (s.mesh_data_dir) dir = *s.mesh_data_dir;
  auto storage = std::make_shared<storage::Storage>(storage::Storage::create(dir));
  auto mesh = std::make_shared<MeshState>(std::move(config), std::move(storage));
  mesh->start();
  static const qy::log::Logger log{"quillory"};
  log.info("Mesh networking started (relay {})", ports::sender_relay_id());
  return mesh;
}

}  // namespace quillory::mesh
