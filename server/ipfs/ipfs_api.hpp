// The IPFS write token and the block API: adding a file's bytes, putting
// one verified block, reading one block back. Handlers take the request
// (path parameter "cid", raw body) and answer JSON as listed per route.
// Stateless: the token is read from IPFS_WRITE_TOKEN on every request, so
// every function is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::ipfs_api {

inline constexpr std::uint64_t kBlockLimit = 16'777'216;

// The token a request presents: "x-ipfs-token" when its value is visible
// ASCII, else an "authorization: Bearer ..." value; absent otherwise.
std::optional<std::string> presented_token(const qy::http::Request& req);
// True when the presented token's SHA-256 equals that of IPFS_WRITE_TOKEN
// (an unset or empty setting refuses every request).
bool authorized(const qy::http::Request& req);
// 403 {"error": "writes require the x-ipfs-token header; ..."}.
qy::http::Response forbidden();

// The account check installed at start-up: true when the request acts for
// an identified agent. identified() is false while none is installed.
void set_account_check(std::function<bool(const qy::http::Request&)> check);
bool identified(const qy::http::Request& req);
// The node tile's pin and unpin: the write token or an identified agent.
bool tile_write_allowed(const qy::http::Request& req);

// POST "/api/ipfs/add": the body as a UnixFS file.
qy::http::Response add(qy::http::Request& req);
// PUT "/api/ipfs/block/{cid}": one block, checked against its CID.
qy::http::Response block_put(qy::http::Request& req);
// GET "/api/ipfs/block/{cid}": the raw block from the local store only.
qy::http::Response block_get(qy::http::Request& req);

}  // namespace quillory::ipfs_api
