// The spool catalogue the CID and IPFS-name searches scan when no database
// answers: the rows of index.jsonl (or, without a readable index, of the
// spool's .meta files), newest first with neighbouring repeats of an id
// dropped. Also the row filter of the CID-scan pages. These belong to the
// CID collection; they live here until that subsystem is built.
// Pure reads, no locks; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::ipfs_index {

struct Row {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string cid;
  std::string witness;
  std::string ipfs_cid;
  std::string timestamp;
  std::string uucp_path;
  std::uint64_t size = 0;
};

struct RowsWithSource {
  std::vector<Row> rows;
  std::string source;  // "index.jsonl" or "spool metadata"
  std::uint64_t scanned = 0;
};

RowsWithSource rows_with_source(const std::string& spool);

// The two readers behind it, over text already read: the rows of index text
// (unsorted; scanned counts the lines that read; a line that is not UTF-8
// does not read), and the row of one .meta
// file named name (with its ".meta").
RowsWithSource rows_of_index_text(std::string_view text);
Row row_of_meta(std::string_view name, std::string_view text);

}  // namespace quillory::ipfs_index

namespace quillory::cid_collection {

class ScanFilter {
 public:
  enum Value { All, Linked, Local, Unlinked };
  constexpr ScanFilter(Value v = All) : v_(v) {}
  // Trimmed and lower-cased: "linked", "local"/"available", "unlinked";
  // anything else is All.
  static ScanFilter parse(std::string_view text);
  constexpr Value value() const { return v_; }
  bool operator==(const ScanFilter&) const = default;

 private:
  Value v_;
};

}  // namespace quillory::cid_collection
