// Getting content by CID from wherever it can be had, and reading UnixFS.
//
// The fetch chain (block): the local block store first, then the IPFS node
// APIs (node store, NFT node store, node network fetch, peer paste server),
// then the public gateways. A block that came over the network is checked
// against its CID, cached in the local store and returned with the kind of
// place it came from. cat_from_node reads a whole file through the node APIs.
//
// UnixFS reading on top of it: walking a path below a root, the bytes of a
// file (joined from the store when no node serves it), the small protobuf
// reader for dag-pb nodes, the Content-Type guess and the directory page.
//
// Every call blocks its caller for the network waits (up to 150 s for the
// peer server): call from a handler-pool or job thread, never an I/O thread.
// Nothing here keeps state besides the shared HTTP client, which is built
// once and safe from any number of threads; everything is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/multiformats/multiformats.hpp"

namespace qy::http {
struct ClientResponse;
}

namespace quillory::ipfs_get {

using Bytes = qy::mf::Bytes;
using ByteSpan = qy::mf::ByteSpan;
template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kBlockCap = 4'194'304;
inline constexpr std::size_t kFileCap = 8'388'608;
inline constexpr int kMaxDepth = 64;
// Blocks one join may read: links shared within a tree would otherwise let
// a small tree of empty leaves cost an unbounded number of reads.
inline constexpr std::size_t kJoinBlockBudget = 65'536;
inline constexpr std::size_t kSniffWindow = 8192;

enum class Source { Store, Node, Gateway };
// "store", "node", "gateway".
std::string_view label(Source s);

struct Block {
  std::string cid;  // as the caller gave it
  Bytes bytes;
  Source source = Source::Store;
};

// ---- the fetch chain -------------------------------------------------------

// Base URLs, read on every call (unset, not UTF-8 or blank: the default;
// trailing "/" removed).
std::string node_api();    // IPFS_NODE_API, "http://127.0.0.1:5001"
std::string jolv_api();    // JOLV_IPFS_API, "http://127.0.0.1:8094"
std::string chroot_api();  // YEB_NFT_IPFS_API, "http://127.0.0.1:5101"
// IPFS_NODE_FETCH_TIMEOUT_SECS; 30 when missing, unparsable or zero.
std::uint64_t node_fetch_timeout();

Result<Block> block(std::string_view cid);
// Reading stops once the body passes cap: a result of cap + 1 bytes says
// the file is longer than cap, without holding the rest of it.
Result<Bytes> cat_from_node(std::string_view cid, std::size_t cap = SIZE_MAX);
// POST "{api}/api/v0/block/get?arg={cid}&offline=true".
Result<Bytes> from_node_at(std::string_view api, std::string_view cid);
// A block answer already received whole: the body of a 2xx within the cap,
// else the error text.
Result<Bytes> read_block_response(const qy::http::ClientResponse& response);
// Checks the bytes against the CID (sha2-256 only), stores them and
// clears the store statistics.
Result<Block> cache(std::string_view cid, Bytes bytes, Source source);

// White space runs collapsed to one space, cut to 200 characters and "…".
std::string brief(std::string_view text);
// "404 Not Found"; a code without a reason phrase in decimal.
std::string status_text(std::uint16_t code);
// "HTML error page[: {title}]" for a body that starts with "<".
std::optional<std::string> html_summary(std::string_view body);

// ---- UnixFS reading --------------------------------------------------------

struct Entry {
  std::string name;
  std::string cid;  // canonical text
  std::uint64_t size = 0;
};

// What a block is, as UnixFS.
struct NodeInfo {
  enum Kind { file, directory, hamt, symlink, other } kind = other;
  std::uint64_t size = 0;      // declared file size (file)
  std::vector<Entry> links;    // directory and hamt
  bool dag_pb = false;         // the block is a decoded dag-pb node
  bool has_links = false;      // the node links to further blocks
  std::optional<Bytes> data;   // the UnixFS Data field of a dag-pb node
};
NodeInfo describe(std::string_view cid, ByteSpan bytes);

std::string_view content_type(const std::vector<std::string>& segments, ByteSpan data);

std::optional<std::pair<std::uint64_t, std::size_t>> pb_varint(ByteSpan data, std::size_t pos);
// [offset, offset + length) of the first length-delimited field `field`.
std::optional<std::pair<std::size_t, std::size_t>> pb_bytes(ByteSpan data, std::uint64_t field);

Result<void> join_tree(std::string_view cid, Bytes& out, int depth);
Result<Bytes> assemble_from_store(std::string_view cid);
// (CID text, block bytes) of the path's target.
Result<std::pair<std::string, Bytes>> resolve_path(std::string_view root,
                                                   const std::vector<std::string>& segments);
Result<std::pair<Bytes, Source>> file_bytes(std::string_view cid);
std::string render_listing(std::string_view root, const std::vector<std::string>& segments,
                           const std::vector<Entry>& entries, Source source);

}  // namespace quillory::ipfs_get
