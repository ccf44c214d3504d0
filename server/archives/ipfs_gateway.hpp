// The IPFS path gateway: content by CID, optionally below a path of
// directory names. A directory becomes a listing, anything else goes out as
// bytes with its guessed type and protective headers (no sniffing, a
// sandbox for HTML), and whatever cannot be served becomes the "not served"
// page with every source tried and a report to copy.
//
// Also the reader of the IPFS index page's query string, shared with the
// command line, and the IPFS tile's constant peer reputation.
//
// Every call of the gateway may walk the whole fetch chain (store, nodes,
// gateways: up to 150 s), so its routes run on the outbound-wait pool. No
// state; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::handlers {

struct IpfsIndexParams {
  std::string q;
  std::uint64_t offset = 0;
  std::uint64_t limit = 100;  // always within 1..500
  bool operator==(const IpfsIndexParams&) const = default;
};

// Pairs cut at "&" and the first "="; keys compared as written; values
// percent-decoded ("+" stays "+"), kept undecoded when that is not UTF-8;
// "q", "cid" and "name" set q; later pairs win.
IpfsIndexParams ipfs_index_params(std::string_view query);
IpfsIndexParams ipfs_index_params(const qy::http::Request& req);

// The whole answer for a CID and path segments: listing, file or not-served.
qy::http::Response serve_ipfs(std::string_view cid, const std::vector<std::string>& segments);

// The 404 not-served page for the requested CID and a detail text whose
// lines (trimmed, empty ones and the CID itself dropped) are the sources
// tried. Reads BASE_PATH and BASE_URL.
qy::http::Response ipfs_missing(std::string_view cid, std::string_view detail);
qy::http::Response ipfs_missing(std::string_view cid, std::string_view detail,
                                std::chrono::system_clock::time_point now);

// Route bodies of GET "/ipfs/{cid}" and "/ipfs/{cid}/{tail:.*}".
qy::http::Response ipfs_proxy(qy::http::Request& req);
qy::http::Response ipfs_proxy_path(qy::http::Request& req);

// {"peer_id": <id>, "reputation": 1.0}: no reputation is kept.
qy::http::Response ipfs_tile_peer_reputation(std::string_view peer_id);

}  // namespace quillory::handlers
