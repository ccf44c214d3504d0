// Mirroring: POST "/api/ipfs/mirror" copies whole trees from the public
// gateways into the local block store and pins them. For each root the
// missing blocks are fetched up to eight at a time, verified and stored, and
// the walk repeats (at most eight passes) until the tree is complete.
// No state between calls; a request blocks its thread until every root is
// done. The gateway client is shared and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::ipfs_node {

inline constexpr std::size_t kMaxRoots = 200;
inline constexpr int kMaxPasses = 8;
inline constexpr std::size_t kInFlight = 8;
inline constexpr std::uint64_t kMirrorBlockCap = 16'777'216;

struct Failure {
  std::string cid;
  std::string error;
};

struct MirrorReport {
  std::uint64_t requested = 0;
  std::uint64_t pinned = 0;
  std::uint64_t already_pinned = 0;
  std::uint64_t fetched_blocks = 0;
  std::uint64_t fetched_bytes = 0;
  std::vector<Failure> failed;
};
// Members in name order.
std::string report_json(const MirrorReport& r);

MirrorReport mirror_inner(const std::vector<std::string>& roots);
// (block CID, bytes stored or error) in the order the fetches finish.
std::vector<std::pair<std::string, std::expected<std::uint64_t, std::string>>> fetch_missing(
    const std::vector<std::string>& cids, const std::vector<std::string>& gateways);
std::expected<std::uint64_t, std::string> fetch_one(std::string_view cid,
                                                    const std::vector<std::string>& gateways);

}  // namespace quillory::ipfs_node

namespace quillory::ipfs_api {

// POST "/api/ipfs/mirror" {"cids": [...]}: an identified agent (else 401
// login_required) and the write token (else 403) required.
qy::http::Response mirror(qy::http::Request& req);

}  // namespace quillory::ipfs_api
