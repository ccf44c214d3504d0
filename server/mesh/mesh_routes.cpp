// Rows 98-101: the peer list and the three routes other members post to.
#include <cstdlib>

#include "lib/http/body.hpp"
#include "lib/http/forwarded.hpp"
#include "lib/log/log.hpp"
#include "server/intake/pacing.hpp"
#include "server/mesh/assignments.hpp"
#include "server/mesh/bug_page.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/port_mesh.hpp"
#include "server/mesh/routes.hpp"

namespace quillory::mesh {

namespace {

using qy::http::Request;
using qy::http::Response;

Response ok() { return Response::json(200, R"({"ok":true})"); }

// The refusal's reason goes to the sender as plain text under the refusal's own status, so
// whatever a reason says is read by the other side.
Response answer(const std::expected<void, mesh::Refusal>& done) {
  if (!done) return Response::text(done.error().status, done.error().reason);
  return ok();
}

// The address that receive and announce compare with those of the claimed peer. The configured
// proxies take part in working it out.
std::string sender_address(const Request& req, const MeshState& mesh) {
  return qy::http::client_address(req, mesh.config().proxies);
}

// Serves both the ping and the message route: the kind inside the message, not the path, decides
// what is done. The secret is checked before the body is parsed.
Response receive(Request& req, const std::shared_ptr<MeshState>& mesh) {
  if (!mesh) return Response::text(501, "mesh networking is not running");
  if (!mesh->secret_accepted(req.header(kSecretHeader))) return Response::text(403, "mesh secret missing or wrong");
  auto m = qy::http::json_body(req, model::read_mesh_message);
  if (!m) return m.error();
  return answer(mesh->receive(*m, sender_address(req, *mesh)));
}

}  // namespace

// Each handler holds its own shared pointer, so the mesh state lives at least as long as the
// routes do.
void register_mesh_routes(core::RouteSink& sink, std::shared_ptr<MeshState> mesh) {
  sink.add(98, "GET", "/api/mesh/peers", [mesh](Request&) {
    return Response::json(200, mesh ? model::write_mesh_peers(mesh->get_peers()) : std::string("[]"));
  });
  sink.add(99, "POST", "/api/mesh/ping", [mesh](Request& req) { return receive(req, mesh); });
  sink.add(100, "POST", "/api/mesh/message", [mesh](Request& req) { return receive(req, mesh); });
  sink.add(101, "POST", "/api/mesh/announce", [mesh](Request& req) {
    if (!mesh) return Response::text(501, "mesh networking is not running");
    if (!mesh->secret_accepted(req.header(kSecretHeader))) return Response::text(403, "mesh secret missing or wrong");
    // The body is a bare identity rather than a message, so this route can't go through receive
    // and repeats its first two checks.
    auto identity = qy::http::json_body(req, model::read_identity, kMaxRecordBytes);
    if (!identity) return identity.error();
    return answer(mesh->announce(*identity, sender_address(req, *mesh)));
  });
}

void register_routes(core::RouteSink& sink) {
  const auto& state = sink.state();
  register_mesh_routes(sink, state.mesh);
  sink.add(164, "GET", "/report-bug",
           [mesh = state.mesh](Request&) { return quillory::handlers::report_bug_page(mesh.get()); });
  ports::register_port_routes(sink, ports::PortsContext{nullptr, state.mesh, state.sessions});
}

// Reads the settings and the environment once; later changes to either don't reach the running
// mesh.
std::shared_ptr<MeshState> start_mesh(const core::Settings& s) {
  MeshConfig config;
  config.relay_id = s.mesh_relay_id;
  config.peer_relays = s.mesh_peer_relays;
  // An empty value makes secret_accepted take every request.
  if (const char* secret = std::getenv("MESH_SHARED_SECRET")) config.shared_secret = secret;
  config.bounds = read_remote_bounds(qy::cli::process_env);
  config.proxies = pacing::trusted_proxies_from(qy::cli::process_env);
  std::optional<std::filesystem::path> dir;
  if (s.mesh_data_dir) dir = *s.mesh_data_dir;
  auto storage = std::make_shared<storage::Storage>(storage::Storage::create(dir));
  auto mesh = std::make_shared<MeshState>(std::move(config), std::move(storage));
  // Started only once the object is complete, since the background threads use its members at
  // once.
  mesh->start();
  static const qy::log::Logger log{"quillory"};
  log.info("Mesh networking started (relay {})", ports::sender_relay_id());
  return mesh;
}

}  // namespace quillory::mesh
