#include "server/ipfs/routes.hpp"

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/core/login_required.hpp"
#include "server/core/outbound_roads.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/ipfs_archive.hpp"
#include "server/ipfs/ipfs_daemon.hpp"
#include "server/ipfs/ipfs_download.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "server/ipfs/mirror.hpp"

namespace quillory {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

Response answer(int status, const json& body) { return Response::json(status, body.dump()); }
std::string cid_param(const Request& req) { return std::string(req.param("cid").value_or("")); }

struct Row {
  int number;
  const char* method;
  const char* pattern;
  Response (*handler)(Request&);
  qy::http::RouteOptions opts = {};
};

// Starting a download and building an archive walk the fetch chain
// (nodes, gateways); mirroring fetches what is missing.
constexpr qy::http::RouteOptions kOutside{.outbound = true};
// Jobs that write to the server's disk or its block store: identified
// agents only, everyone else answered before the body is read.
constexpr qy::http::RouteOptions kOutsideForAgents{.outbound = true, .unidentified = handlers::login_required};

// The rows of the server's route table this folder serves.
constexpr Row kRows[] = {
    {82, "GET", "/ipfs/download", handlers::ipfs_download_page},
    {83, "POST", "/ipfs/download", handlers::ipfs_download_start_form, kOutsideForAgents},
    {84, "GET", "/ipfs-downloaded/{root}/{name}", handlers::ipfs_downloaded_file, {.serve_head = true}},
    {85, "GET", "/api/ipfs/download", handlers::api_ipfs_download_list},
    {86, "POST", "/api/ipfs/download", handlers::api_ipfs_download_start, kOutsideForAgents},
    {89, "GET", "/api/ipfs/archive/{cid}", handlers::api_ipfs_archive, kOutside},
    {90, "POST", "/api/ipfs/add", ipfs_api::add},
    {91, "GET", "/api/ipfs/stats", ipfs_node::stats_route},
    {92, "GET", "/api/ipfs/pins", ipfs_node::pins_route},
    {93, "POST", "/api/ipfs/pin/{cid}", ipfs_node::pin_route},
    {94, "POST", "/api/ipfs/unpin/{cid}", ipfs_node::unpin_route},
    {95, "POST", "/api/ipfs/mirror", ipfs_api::mirror, kOutsideForAgents},
    {96, "GET", "/api/ipfs/block/{cid}", ipfs_api::block_get},
    {97, "PUT", "/api/ipfs/block/{cid}", ipfs_api::block_put},
    {173, "GET", "/tile/ipfs", ipfs_tile::page},
    {174, "GET", "/tile/ipfs/status", ipfs_tile::status},
    {175, "GET", "/tile/ipfs/start", ipfs_tile::start},
    {176, "GET", "/tile/ipfs/stop", ipfs_tile::stop},
    {177, "GET", "/tile/ipfs/restart", ipfs_tile::restart},
    {178, "GET", "/tile/ipfs/pin/{cid}", ipfs_tile::pin},
    {179, "GET", "/tile/ipfs/unpin/{cid}", ipfs_tile::unpin},
    {180, "GET", "/tile/ipfs/peers", ipfs_tile::peers},
};

}  // namespace

void ipfs::register_routes(core::RouteSink& sink) {
  for (const auto& r : kRows) {
    if (std::string_view(r.pattern).find("{cid}") == std::string_view::npos) {
      sink.add(r.number, r.method, r.pattern, r.handler, r.opts);
      continue;
    }
    // A CID is ASCII text: bytes that are not even UTF-8 are a bad request,
    // refused before any answer tries to write them as JSON.
    auto handler = r.handler;
    // The archive of a CID is a fetch road open to anyone: anonymous callers
    // share a part of the outbound pool.
    qy::http::RouteOptions opts = r.opts;
    if (r.number == 89) opts.anonymous_share = &core::anonymous_fetch_share();
    sink.add(r.number, r.method, r.pattern, [handler](Request& req) {
      if (!qy::text::is_valid_utf8(cid_param(req))) return answer(400, json{{"error", "the CID is not valid UTF-8"}});
      return handler(req);
    }, opts);
  }
}

// ---------------------------------------------------------------- pins

namespace {

// A pin asked for something that is no CID: the caller's mistake.
std::optional<Response> not_a_cid(const Request& req) {
  const std::string cid = cid_param(req);
  if (ipfs::canonical_cid(cid)) return std::nullopt;
  return answer(400, json{{"error", "invalid CID: " + cid}});
}

// The node runs inside this process: there is no daemon to control, and
// asking again will not make one (501, not 503).
Response no_daemon() { return answer(501, json{{"error", ipfs_daemon::kInProcess}}); }

}  // namespace

Response ipfs_node::pins_route(Request&) {
  json list = json::array();
  auto all = pins();
  for (const auto& p : all) list.push_back(pin_json(p));
  return answer(200, json{{"count", all.size()}, {"pins", list}});
}

Response ipfs_node::stats_route(Request&) {
  return Response::json(200, stats_json(stats()).dump());
}

Response ipfs_node::pin_route(Request& req) {
  if (!ipfs_api::authorized(req)) return ipfs_api::forbidden();
  if (auto bad = not_a_cid(req)) return std::move(*bad);
  auto made = pin(cid_param(req), "api");
  if (!made) return answer(409, json{{"error", made.error()}, {"pinned", false}});
  return answer(200, json{{"pin", pin_json(*made)}, {"pinned", true}});
}

Response ipfs_node::unpin_route(Request& req) {
  if (!ipfs_api::authorized(req)) return ipfs_api::forbidden();
  std::string cid = cid_param(req);
  auto removed = unpin(cid);
  if (!removed) return answer(500, json{{"error", removed.error()}});
  if (!*removed) return answer(404, json{{"error", "that CID was not pinned"}, {"unpinned", false}});
  return answer(200, json{{"cid", cid}, {"unpinned", true}});
}

// ---------------------------------------------------------------- tile

Response ipfs_tile::page(Request&) { return Response::html(200, render_tile()); }

Response ipfs_tile::status(Request&) { return answer(200, status_json()); }

Response ipfs_tile::start(Request&) {
  // The only failure is a missing repository, which the text names: a
  // configuration this server lacks (501).
  auto started = ipfs_daemon::start_daemon();
  if (!started) return answer(501, json{{"error", started.error()}});
  return answer(200, json{{"started", *started}});
}

Response ipfs_tile::stop(Request&) {
  if (!ipfs::repo_root()) return answer(200, json{{"stopped", false}});
  return no_daemon();
}

Response ipfs_tile::restart(Request&) {
  if (!ipfs::repo_root()) return answer(200, json{{"restarted", false}});
  return no_daemon();
}

Response ipfs_tile::pin(Request& req) {
  if (!ipfs_api::tile_write_allowed(req)) return ipfs_api::forbidden();
  if (auto bad = not_a_cid(req)) return std::move(*bad);
  auto made = ipfs_node::pin(cid_param(req), "tile");
  if (!made) return answer(500, json{{"error", made.error()}});
  return answer(200, json{{"pinned", true}});
}

Response ipfs_tile::unpin(Request& req) {
  if (!ipfs_api::tile_write_allowed(req)) return ipfs_api::forbidden();
  if (auto bad = not_a_cid(req)) return std::move(*bad);
  std::string cid = cid_param(req);
  auto removed = ipfs_node::unpin(cid);
  if (!removed) return answer(500, json{{"error", removed.error()}});
  if (!*removed) return answer(200, json{{"note", "that CID was not pinned"}, {"unpinned", false}});
  return answer(200, json{{"cid", cid}, {"unpinned", true}});
}

Response ipfs_tile::peers(Request&) { return answer(200, json{{"peers", json::array()}}); }

}  // namespace quillory
