// Catalogue rows for paste files the index does not know yet (built from
// their headers), and the import of another catalogue's IPFS references.
// Both only append to index.jsonl, in one write with a flush, under the
// index write lock. One batch thread each; no state kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillory::cid_collection {

struct IndexCounts {
  std::uint64_t scanned = 0;
  std::uint64_t added = 0;
  std::uint64_t already_indexed = 0;
  std::uint64_t without_ipfs = 0;
  bool dry_run = false;
};

// Failure: the error of listing the spool or of appending to the index.
std::expected<IndexCounts, std::string> index_spool(const std::string& spool, bool dry_run);

}  // namespace quillory::cid_collection

namespace quillory::ipfs_refs {

struct ImportCounts {
  std::uint64_t scanned = 0;
  std::uint64_t added = 0;
  std::uint64_t already_present = 0;
  std::uint64_t without_cid = 0;
  std::uint64_t invalid = 0;
  bool dry_run = false;
};

// The id rule of imported rows: 1 to 200 bytes, not "." or "..", no NUL,
// line feed, carriage return, "/" or backslash.
bool acceptable_id(std::string_view id);

// The walk over source text alone: the counts and the index lines (each
// ending in a line feed) it would append; known gains the added ids.
struct ImportPlan {
  ImportCounts counts;
  std::string lines;
};
ImportPlan plan_import(std::string_view text, std::unordered_set<std::string>& known, const std::string& spool,
                       std::uint64_t limit);

// Failure: the error of reading the source, or (not dry_run) of creating the
// spool directory or appending to its index.
std::expected<ImportCounts, std::string> import_refs(const std::string& source, const std::string& spool,
                                                     std::uint64_t limit, bool dry_run);

}  // namespace quillory::ipfs_refs
