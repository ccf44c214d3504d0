// The tile management API: list and describe mounts, log a browser in for
// tile execution, check a tile session, publish and remove documents of the
// publish directory, and force a rebuild.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/text/text.hpp"
#include "lib/json/value.hpp"
#include "server/intake/tile_access.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"

namespace quillory::tile_mount {
namespace {

using nlohmann::json;
using qy::http::Response;

constexpr std::string_view kNoDeployToken =
    "the deployment sets no tile token: log in at /login with an agent account (create one at "
    "/account), or send that account's token as Authorization: Bearer";
constexpr std::string_view kBodyShape = R"(body is {"token":"<JOLV_TILE_PUBLISH_TOKEN>"})";

Response json_answer(int status, const json& body) {
  return Response::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response error_answer(int status, std::string_view message) {
  return json_answer(status, json{{"error", std::string(message)}});
}

Response refusal(const tile_host::Refusal& r, int fallback) {
  int status = r.status >= 100 && r.status <= 999 ? r.status : fallback;
  return error_answer(status, r.message);
}

// The whole body as text (invalid UTF-8 replaced), or the framework's 413.
std::expected<std::string, Response> body_text(qy::http::Request& req) {
  auto raw = qy::http::raw_body(req);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return qy::text::utf8_lossy(*raw);
}

std::vector<std::string> names_of(const MountTable& t) {
  std::vector<std::string> out;
  for (const auto& m : t.mounts) out.push_back(m.doc.name);
  return out;
}

}  // namespace

Response api_login(qy::http::Request& req) {
  if (!tile_host::deployment_token()) return error_answer(501, kNoDeployToken);
  auto text = body_text(req);
  if (!text) return std::move(text.error());
  std::string_view trimmed = qy::text::trim(*text);
  auto v = qy::json::parse(trimmed);
  std::string given;
  if (v && v->is_object()) {
    auto it = v->find("token");
    if (it != v->end() && it->is_string()) given = std::string(qy::text::trim(it->get<std::string>()));
  }
  if (given.empty()) return error_answer(400, kBodyShape);
  // Read again: the token may have changed while the body arrived.
  auto deploy = tile_host::deployment_token();
  if (!deploy || given.size() != deploy->size() || !qy::crypto::constant_time_equal(given, *deploy))
    return error_answer(401, "the token did not match");
  auto cookie = tile_host::login_cookie();
  Response res = json_answer(
      200, json{{"cookie", std::string(tile_host::kTileSessionCookie)}, {"expires_at", cookie.expires}, {"ok", true}});
  res.header("set-cookie", cookie.set_cookie);
  return res;
}

Response api_session(const qy::http::Request& req) {
  auto allowed = tile_host::session_allowed(req);
  if (!allowed) return refusal(allowed.error(), 401);
  Response res = Response::empty(204);
  res.header("x-tile-session-expires", std::to_string(*allowed));
  return res;
}

Response api_list(tile_host::TileHost& host) {
  auto table = host.get();
  json mounts = json::array();
  for (const auto& m : table->mounts) mounts.push_back(mount_json(m));
  return json_answer(200, json{{"dirs", table->dirs},
                               {"errors", table->errors},
                               {"mounts", std::move(mounts)},
                               {"notes", table->notes},
                               {"protocol", std::string(kProtocol)},
                               {"publish_dir", publish_dir()},
                               {"reloads", host.reloads()},
                               {"web_tiles", table->web_tiles.size()}});
}

Response api_one(std::string_view name, tile_host::TileHost& host) {
  auto table = host.get();
  if (const Mount* m = table->find(name)) return json_answer(200, mount_json(*m));
  return json_answer(404, json{{"error", fmt::format("no mount named '{}'", name)}, {"mounts", names_of(*table)}});
}

Response api_publish(qy::http::Request& req, std::string_view name, tile_host::TileHost& host) {
  if (auto allowed = tile_host::publish_allowed(req); !allowed) return refusal(allowed.error(), 403);
  auto text = body_text(req);
  if (!text) return std::move(text.error());
  auto doc = read_mount_doc(*text);
  if (!doc) return error_answer(400, "document: " + doc.error());
  if (qy::text::trim(doc->name).empty()) doc->name = std::string(name);
  if (doc->name != name)
    return error_answer(400, fmt::format("the path names '{}' but the document names '{}': one mount, one name",
                                         name, doc->name));
  auto published = host.publish(*doc);
  if (!published) return refusal(published.error(), 500);
  return json_answer(201, json{{"cid", published->cid},
                               {"document", qy::text::utf8_lossy(published->document.string())},
                               {"endpoint", published->endpoint},
                               {"error", published->error ? json(*published->error) : json(nullptr)},
                               {"live", !published->error},
                               {"name", doc->name},
                               {"protocol", std::string(kProtocol)},
                               {"reloads", host.reloads()}});
}

Response api_unpublish(const qy::http::Request& req, std::string_view name, tile_host::TileHost& host) {
  if (auto allowed = tile_host::publish_allowed(req); !allowed) return refusal(allowed.error(), 403);
  auto removed = host.unpublish(name);
  if (!removed) return refusal(removed.error(), 404);
  return json_answer(200, json{{"name", std::string(name)},
                               {"protocol", std::string(kProtocol)},
                               {"reloads", host.reloads()},
                               {"removed", qy::text::utf8_lossy(removed->string())}});
}

Response api_reload(tile_host::TileHost& host) {
  auto table = host.reload();
  return json_answer(200, json{{"dirs", table->dirs},
                               {"errors", table->errors},
                               {"mounts", table->mounts.size()},
                               {"protocol", std::string(kProtocol)},
                               {"reloads", host.reloads()}});
}

}  // namespace quillory::tile_mount
