#include "server/archives/routes.hpp"

#include "server/core/outbound_roads.hpp"

#include "lib/http/body.hpp"
#include "server/archives/archive_routes.hpp"
#include "server/archives/ipfs_gateway.hpp"
#include "server/archives/split_routes.hpp"

namespace quillory::archives {

using qy::http::Request;
using qy::http::Response;

namespace {

struct Row {
  int number;
  const char* method;
  const char* pattern;
  Response (*handler)(Request&);
  qy::http::RouteOptions opts = {};
};

Response peer_reputation(Request& req) {
  return handlers::ipfs_tile_peer_reputation(req.param("peer_id").value_or(""));
}

// The gateway walks the fetch chain (nodes, gateways: up to 150 s).
constexpr qy::http::RouteOptions kOutside{.outbound = true};

constexpr Row kRows[] = {
    {87, "GET", "/ipfs/{cid}", handlers::ipfs_proxy, kOutside},
    {88, "GET", "/ipfs/{cid}/{tail:.*}", handlers::ipfs_proxy_path, kOutside},
    {181, "GET", "/tile/ipfs/peer/{peer_id}", peer_reputation},
};

}  // namespace

void register_routes(core::RouteSink& sink) {
  for (const auto& r : kRows) {
    auto handler = r.handler;
    // The gateway is open to anyone: anonymous callers share a part of the
    // outbound pool.
    qy::http::RouteOptions opts = r.opts;
    if (opts.outbound) opts.anonymous_share = &core::anonymous_fetch_share();
    // Path parameters are percent-decoded bytes: only text goes on.
    sink.add(r.number, r.method, r.pattern, [handler](Request& req) {
      if (auto refused = qy::http::refuse_non_utf8_params(req)) return std::move(*refused);
      return handler(req);
    }, opts);
  }
  register_archive_routes(sink);
  register_split_routes(sink);
}

}  // namespace quillory::archives
