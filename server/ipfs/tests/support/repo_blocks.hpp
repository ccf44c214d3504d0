// Blocks written straight into a test repository, unverified, for the tests
// that build UnixFS trees or stored pastes by hand. A failed write fails the
// test; the CID text is returned either way.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/multiformats/dag_pb.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "server/ipfs/ipfs.hpp"

namespace quillory::ipfs_test {

// The bytes as a raw block under their paste CID.
inline std::string put_raw(const std::filesystem::path& repo, std::string_view content) {
  std::string cid = ipfs::paste_cid(qy::mf::as_bytes(content));
  EXPECT_TRUE(ipfs::write_block_in(repo, cid, qy::mf::as_bytes(content)));
  return cid;
}

// The encoded node under its CIDv1 (dag-pb, sha2-256).
inline std::string put_pb_node(const std::filesystem::path& repo, const qy::mf::PbNode& node) {
  qy::mf::Bytes bytes = qy::mf::encode_dag_pb(node);
  std::string cid = qy::mf::Cid::v1(qy::mf::kDagPb, qy::mf::sha2_256(bytes)).to_string();
  EXPECT_TRUE(ipfs::write_block_in(repo, cid, bytes));
  return cid;
}

}  // namespace quillory::ipfs_test
