#include "server/mesh/port_mesh.hpp"

#include <cstdlib>
#include <filesystem>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/mesh/mesh_state.hpp"
#include "server/mesh/tiles.hpp"

namespace quillory::ports {

namespace {

using qy::http::Request;
using qy::http::Response;

Response json_answer(int status, const nlohmann::json& v) { return Response::json(status, qy::json::dump(v)); }
Response error_answer(int status, const std::string& text) { return json_answer(status, {{"error", text}}); }

// No registry file: a configuration this server was not given (501); one
// that does not read is a fault here (500). Neither passes by asking again.
int registry_failure() {
  std::error_code ec;
  return std::filesystem::exists(registry_path(), ec) ? 500 : 501;
}

std::string name_of(const Request& req) { return std::string(req.param("name").value_or("")); }

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string sender_relay_id() {
  const char* v = std::getenv("MESH_RELAY_ID");
  if (!v || !qy::text::is_valid_utf8(v)) return "relay-local";
  return v;
}

nlohmann::json route_payload(const Registry& registry, const Assignment& a) {
  nlohmann::json tile;
  if (auto address = resolve(registry, a.port)) tile = tile_for_address(registry, *address);
  return {{"assignments", nlohmann::json::array({assignment_json(a)})}, {"relay", sender_relay_id()}, {"tile", tile}};
}

model::MeshMessage route_message(const std::string& sender_id, const std::string& payload) {
  return model::MeshMessage{qy::crypto::uuid_v4(), sender_id,
                            std::nullopt,         model::MeshMessageKind::PortRoute,
                            payload,              mesh::unix_seconds().value_or(0)};
}

std::expected<nlohmann::json, std::string> share_tile(const Registry& registry, std::string_view name) {
  auto address = resolve(registry, name);
  if (!address) return std::unexpected("no allocation or tile named '" + std::string(name) + "'");
  nlohmann::json tile = tile_for_address(registry, *address);
  // The writer turns bad UTF-8 into U+FFFD and never fails, so the
  // "serialize tile" error has no cause here.
  const std::string body = qy::json::dump(tile, qy::json::Style::pretty);
  auto ipfs_cid = ipfs::ipfs_add_bytes(qy::mf::as_bytes(body));
  const std::string local_cid = ipfs::paste_cid(qy::mf::as_bytes(body));
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  nlohmann::json post = {{"body", body},
                         {"local_cid", local_cid},
                         {"ipfs_cid", ipfs_cid ? nlohmann::json(*ipfs_cid) : nlohmann::json()},
                         {"url", ipfs_cid ? nlohmann::json("/ipfs/" + *ipfs_cid) : nlohmann::json()},
                         {"tile_url", "/api/ports/" + std::string(bare) + "/tile"}};
  return nlohmann::json{{"port", address->name},
                        {"kind", address->kind},
                        {"address", address_json(*address)},
                        {"tile", tile},
                        {"post", post},
                        {"shared", ipfs_cid.has_value()}};
}

void register_port_routes(core::RouteSink& sink, PortsContext ctx) {
  AssignmentStore* store = ctx.store ? ctx.store : &assignment_store();
  auto mesh = ctx.mesh;
  auto sessions = ctx.sessions;

  sink.add(185, "GET", "/tile/ports", [store](Request&) {
    auto registry = load();
    return Response::html(200, render_tile(registry, store->all()));
  });

  sink.add(186, "GET", "/tile/ports/{name}", [store](Request& req) {
    const std::string name = name_of(req);
    auto registry = load();
    if (auto page = render_address(name, registry, store->all())) return Response::html(200, *page);
    return Response::html(404, "<!DOCTYPE html><html><body><h1>no address named '" + html_escape(name) +
                                   "'</h1><p><a href=\"/tile/ports\">ports tile</a></p></body></html>");
  });

  sink.add(187, "GET", "/api/ports", [store](Request&) {
    auto registry = load();
    if (!registry) return json_answer(registry_failure(), {{"error", registry.error()}, {"registry", source()}});
    nlohmann::json port_list = nlohmann::json::array();
    for (const auto& a : registry->allocations)
      port_list.push_back({{"name", a.name},
                           {"port", a.port},
                           {"proto", a.proto},
                           {"scope", a.scope.value_or("loopback")},
                           {"owner", a.owner},
                           {"socket", socket(a)},
                           {"tile", tile_for(*registry, a)}});
    nlohmann::json tile_list = nlohmann::json::array();
    for (const auto& e : ENDPOINTS)
      tile_list.push_back({{"name", std::string(e.name)},
                           {"path", std::string(e.path)},
                           {"url", "http://" + self_base() + std::string(e.path)},
                           {"tile", tile_for_endpoint(e)}});
    return json_answer(200, {{"registry", source()},
                             {"count", registry->allocations.size()},
                             {"ports", port_list},
                             {"tiles", tile_list},
                             {"assignments", assignments_json(store->all())}});
  });

  sink.add(188, "GET", "/api/ports/assignments", [store](Request&) {
    // The file alone: where it lies on the host is none of a caller's business.
    return json_answer(200, {{"assignments", assignments_json(store->all())},
                             {"source", std::filesystem::path(store->source()).filename().string()}});
  });

  sink.add(189, "GET", "/api/ports/{name}", [store](Request& req) {
    const std::string name = name_of(req);
    auto registry = load();
    if (!registry) return error_answer(registry_failure(), registry.error());
    auto address = resolve(*registry, name);
    if (!address)
      return json_answer(404, {{"error", "no allocation named '" + name + "'"},
                               {"registry", source()},
                               {"tiles", endpoint_names()}});
    const Allocation* a = find_allocation(*registry, address->name);
    std::vector<Assignment> mine;
    for (auto& e : store->all())
      if (e.port == address->name) mine.push_back(std::move(e));
    return json_answer(200, {{"registry", source()},
                             {"kind", address->kind},
                             {"address", address_json(*address)},
                             {"allocation", a ? allocation_json(*a) : nlohmann::json()},
                             {"tile", tile_for_address(*registry, *address)},
                             {"assignments", assignments_json(mine)}});
  });

  sink.add(190, "GET", "/api/ports/{name}/tile", [](Request& req) {
    const std::string name = name_of(req);
    auto registry = load();
    if (!registry) return error_answer(registry_failure(), registry.error());
    auto address = resolve(*registry, name);
    if (!address) return error_answer(404, "no allocation or tile named '" + name + "'");
    return json_answer(200, tile_for_address(*registry, *address));
  });

  sink.add(191, "GET", "/api/ports/{name}/assignments", [store](Request& req) {
    std::string name = name_of(req);
    if (auto registry = load())
      if (auto address = resolve(*registry, name)) name = address->name;
    std::vector<Assignment> mine;
    for (auto& e : store->all())
      if (e.port == name) mine.push_back(std::move(e));
    return json_answer(200, {{"port", name}, {"assignments", assignments_json(mine)}});
  });

  sink.add(192, "POST", "/api/ports/{name}/share", [](Request& req) {
    auto registry = load();
    if (!registry) return error_answer(registry_failure(), registry.error());
    auto shared = share_tile(*registry, name_of(req));
    if (!shared) return error_answer(404, shared.error());
    return json_answer(200, *shared);
  });

  sink.add(
      193, "POST", "/api/ports/{name}/assign",
      [store, mesh, sessions](Request& req) {
        // Assigning changes the table and sends to every peer: an agent must ask.
        if (!sessions || !quillory::handlers::current_agent(req, *sessions)) return quillory::handlers::login_required();
        auto body = qy::http::json_body(req, ports::handlers::read_assign_request);
        if (!body) return body.error();
        const std::string name = name_of(req);
        if (has_control(name)) return error_answer(400, "name must not hold control characters");
        auto registry = load();
        if (!registry) return error_answer(registry_failure(), registry.error());
        auto address = resolve(*registry, name);
        if (!address)
          return json_answer(404, {{"error", "no allocation named '" + name + "'"}, {"tiles", endpoint_names()}});
        auto assignment = store->add(*registry, name, body->kind, body->id, body->note, std::string("local"));
        if (!assignment) return error_answer(400, assignment.error());
        const std::string payload = qy::json::dump(route_payload(*registry, *assignment));
        nlohmann::json relays = nlohmann::json::array();
        if (mesh)
          for (const auto& [relay, delivered] : mesh->publish_port_route(sender_relay_id(), payload))
            relays.push_back({{"relay", relay}, {"delivered", delivered}});
        return json_answer(200, {{"ok", true},
                                 {"kind", address->kind},
                                 {"address", address_json(*address)},
                                 {"assignment", assignment_json(*assignment)},
                                 {"tile", tile_for_address(*registry, *address)},
                                 {"relays", relays}});
      },
      // Waits on every peer it publishes to; for agents only.
      qy::http::RouteOptions{.outbound = true, .unidentified = quillory::handlers::login_required});
}

}  // namespace quillory::ports
