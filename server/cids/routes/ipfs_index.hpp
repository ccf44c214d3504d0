// One page of the IPFS index: the catalogue rows that carry an IPFS CID,
// newest first, filtered by a needle, paged, each checked against the local
// block store. The sorted rows are kept while index.jsonl keeps its
// identity; block checks run on every call (blocks come and go). Safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/reading/views.hpp"

namespace quillory::ipfs_index {

struct IpfsPost {
  std::string id;
  std::string title;
  std::string ipfs_cid;
  std::string cid;
  std::string timestamp;
  std::uint64_t size = 0;
  bool available = false;
  std::optional<std::uint64_t> block_bytes;
};

struct IpfsIndex {
  std::vector<IpfsPost> posts;
  std::string source;
  std::uint64_t matched = 0;
  std::uint64_t available = 0;
  std::uint64_t scanned = 0;
  std::uint64_t offset = 0;
};

IpfsIndex load_page(const std::string& spool, const std::string& query, std::uint64_t offset, std::uint64_t limit);

// The page as the IPFS index renderer takes it.
view::IpfsIndexReport report_of(const IpfsIndex& page);

}  // namespace quillory::ipfs_index
