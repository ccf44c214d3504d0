// Content identifiers of pastes and the local block store: blocks kept in
// the flat-file layout of an IPFS repository ("{repo}/blocks/{shard}/{KEY}.data"),
// the UnixFS adder feeding it, the CID token of spool file names.
// Plain synchronous functions without state of their own (paste_id_for_cid
// answers from the shared spool views of spool_tokens.hpp): safe from any
// thread. A block file appears only by a final rename, so readers see no
// file or a whole one; every write uses a temporary name of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/multiformats/dag_pb.hpp"
#include "lib/multiformats/multiformats.hpp"

namespace quillory::ipfs {

using Path = std::filesystem::path;
using Bytes = qy::mf::Bytes;
using ByteSpan = qy::mf::ByteSpan;

inline constexpr std::string_view kDefaultRepo = "/mnt/data3/jolv/ipfs";

// IPFS_PATH when set and not empty, else the built-in default; absent when
// nothing exists at that path. Looked up afresh on every call.
std::optional<Path> repo_root();

// "{repo}/blocks/{shard}/{KEY}.data"; absent when the text is no CID.
std::optional<Path> block_path_in(const Path& repo, std::string_view cid);

// Writes the bytes as the block file of cid (no verification).
std::expected<Path, std::string> write_block_in(const Path& repo, std::string_view cid,
                                                ByteSpan bytes);

// Writes a block into repo_root() after checking that it hashes (sha2-256)
// to cid; under the DAG-CBOR codec the bytes must also decode as one
// DAG-CBOR item.
std::expected<Path, std::string> put_verified(std::string_view cid, ByteSpan bytes);

// Adds content as a UnixFS file (262,144-byte raw leaves, balanced layout of
// at most 174 links, CIDv1, sha2-256) into repo_root(); the root CID text,
// absent on any failure. The block files are not flushed; with `written`,
// every block written is also handed back there (for the creation journal).
std::optional<std::string> ipfs_add_bytes(ByteSpan content, std::vector<qy::mf::Block>* written = nullptr);
// The same, handing each block to `on_block` as it is made (a caller that
// needs only the CIDs keeps no copy of the bytes).
std::optional<std::string> ipfs_add_bytes(ByteSpan content, const std::function<void(const qy::mf::Block&)>& on_block);
// The same for the bytes [begin, begin + size) of an open file, read a MiB at
// a time.
std::optional<std::string> ipfs_add_file(int fd, std::uint64_t begin, std::uint64_t size);

// Writes blocks in order into repo_root(), recording each CID in last;
// false at the first failure.
bool store_blocks(const std::vector<qy::mf::Block>& blocks, std::optional<qy::mf::Cid>& last);

// The paste CID: raw CIDv1 of a sha2-256 digest, "b" + lower base32.
std::string cid_from_digest(ByteSpan digest);
// cid_from_digest of the SHA-256 of content.
std::string paste_cid(ByteSpan content);

// The 12 characters after "bafkrei", when they are all base32 characters.
std::optional<std::string> cid_token(std::string_view cid);

// The file name with "_{token}" before its first dot (or at its end).
std::string stamp_cid_token(std::string_view name, std::string_view cid);

// The smallest spool stem (file name before its first dot) carrying cid's
// token as one of its "_"-separated pieces; alias, metadata and index
// files are left out.
std::optional<std::string> paste_id_for_cid(const Path& spool, std::string_view cid);
// The same, and whether the alias file "{cid}.cid" may be in spool: false
// only when the spool's change notices tell it is not, so a new paste's
// check costs no lookup of a name the directory lacks.
struct PasteForCid {
  std::optional<std::string> id;
  bool alias_may_exist = true;
};
PasteForCid paste_for_cid(const Path& spool, std::string_view cid);

// The block bytes from the local store (not checked against cid).
std::optional<Bytes> ipfs_cat(std::string_view cid);
bool has_block(std::string_view cid);

// The CID texts a block links to: none for raw, the links of a dag-pb node.
std::expected<std::vector<std::string>, std::string> dag_links(std::string_view cid,
                                                               ByteSpan bytes);

// The canonical text of a CID given from outside ("Qm..." for v0, "b" and
// lower base32 for v1); absent when the text is no CID.
std::optional<std::string> canonical_cid(std::string_view cid);

}  // namespace quillory::ipfs
