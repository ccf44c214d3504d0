/*
 * Each handler takes a new reading with measure and renders it either as an HTML fragment or as a
 * compact JSON snapshot. Every answer then passes through no_store, so that a cache does not
 * replay an old reading as the current one.
 */
#include "tessoran/shell/hosts.hpp"

#include "tessoran/ipfs_node/node.hpp"
#include "tessoran/status/status.hpp"

namespace tessoran {

namespace {

Response no_store(Response r) {
  r.header("Cache-Control", "no-store");
  return r;
}

}  // namespace

Response status_fragment(const AppPtr& app) {
  return no_store(Response::html(200, status::fragment(status::measure(app->report))));
}

Response status_json(const AppPtr& app) {
  return no_store(Response::json(200, compact(status::snapshot(status::measure(app->report)))));
}

Response ipfs_fragment(const AppPtr& app) {
  return no_store(Response::html(200, ipfs_node::fragment(ipfs_node::measure(app->client.client))));
}

Response ipfs_json(const AppPtr& app) {
  return no_store(Response::json(200, compact(ipfs_node::snapshot(ipfs_node::measure(app->client.client)))));
}

}  // namespace tessoran
