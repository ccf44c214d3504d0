// GET /api/omnisearch: hands the query and the tile host to the federated
// search, whose answer goes out unchanged.
#include <mutex>

#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"

namespace quillory::tile_mount {
namespace {

std::mutex search_mu;
FederatedSearch& search_slot() {
  static FederatedSearch slot;  // guarded by search_mu
  return slot;
}

FederatedSearch installed() {
  std::lock_guard lock(search_mu);
  return search_slot();
}

}  // namespace

void install_federated_search(FederatedSearch search) {
  std::lock_guard lock(search_mu);
  search_slot() = std::move(search);
}

bool federated_search_installed() { return static_cast<bool>(installed()); }

qy::http::Response omnisearch(const qy::http::Request& req, std::shared_ptr<tile_host::TileHost> host) {
  auto search = installed();
  if (!search) return qy::http::Response::empty(404);  // as if the route were not there
  return search(query_map(req), std::move(host), req);
}

}  // namespace quillory::tile_mount
