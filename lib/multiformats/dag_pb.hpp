// The dag-pb node format and the UnixFS data message it carries, plus the
// UnixFS file adder (fixed-size chunks, raw leaves, balanced layout, CIDv1
// and sha2-256), giving byte for byte the blocks and root CIDs that other
// IPFS nodes give for the same settings.
// Encoders and decoders are pure functions. A FileAdder is a single-owner
// object: use it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/multiformats/multiformats.hpp"

namespace qy::mf {

struct PbLink {
  std::optional<Cid> hash;
  std::optional<std::string> name;
  std::optional<std::uint64_t> tsize;
  bool operator==(const PbLink&) const = default;
};

struct PbNode {
  std::vector<PbLink> links;
  std::optional<Bytes> data;
  bool operator==(const PbNode&) const = default;
};

// Canonical form: links in order (Hash, Name, Tsize), then Data.
Bytes encode_dag_pb(const PbNode& node);
// Accepts fields in either order; refuses unknown fields, wrong wire types,
// truncated input and links without a hash.
Result<PbNode> decode_dag_pb(ByteSpan in);

enum class UnixfsType : std::uint64_t {
  raw = 0, directory = 1, file = 2, metadata = 3, symlink = 4, hamt_shard = 5
};

struct UnixfsData {
  UnixfsType type = UnixfsType::file;
  std::optional<Bytes> data;
  std::optional<std::uint64_t> filesize;
  std::vector<std::uint64_t> blocksizes;
  std::optional<std::uint64_t> hash_type;
  std::optional<std::uint64_t> fanout;
  bool operator==(const UnixfsData&) const = default;
};

Bytes encode_unixfs(const UnixfsData& d);
// Unknown fields (mode, mtime and later additions) are skipped.
Result<UnixfsData> decode_unixfs(ByteSpan in);

// One finished block: its CID and its bytes.
using Block = std::pair<Cid, Bytes>;

struct AdderOptions {
  std::size_t chunk_size = 262144;
  std::size_t max_links = 174;
};

// Builds a UnixFS file from bytes pushed in order. Leaves are raw blocks
// (codec raw); upper nodes are dag-pb file nodes. Blocks come out as soon
// as they are complete; the last block of finish() is the root.
class FileAdder {
 public:
  explicit FileAdder(AdderOptions opts = {});

  struct Pushed {
    std::vector<Block> blocks;
    std::size_t consumed = 0;
  };
  // Takes at most what fills the current chunk; call again with the rest.
  Pushed push(ByteSpan input);
  std::vector<Block> finish();

 private:
  struct Entry {
    Cid cid;
    std::uint64_t filesize;    // content bytes below
    std::uint64_t cumulative;  // block bytes below, the node's own included
  };
  void flush_chunk(std::vector<Block>& out);
  Block make_node(const std::vector<Entry>& children, Entry& made);
  void add_at(std::size_t level, Entry e, std::vector<Block>& out);

  AdderOptions opts_;
  Bytes chunk_;
  std::vector<std::vector<Entry>> levels_;  // pending entries per depth
  bool any_leaf_ = false;
};

}  // namespace qy::mf
