// The spool CID scan: the resolution of every catalogue paste in one pass,
// with its counts, saved as "cid-scan.jsonl" (one row a paste) and
// "cid-scan-summary.json" beside the catalogue, and read back by the pages.
// Also the unique-CID check of candidate lists and the CID verbs' spool.
// scan() and write_scan() are for one batch thread; the readers are safe
// from any thread (the cached reader shares snapshots, immutable).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/cids/refs.hpp"
#include "server/model/records.hpp"

namespace quillory::cid_collection {

struct ScannedPaste {
  std::string paste_id;
  std::vector<Ref> refs;
  bool operator==(const ScannedPaste&) const = default;
};

struct ScanReport {
  std::uint64_t pastes = 0;
  std::uint64_t pastes_with_refs = 0;
  std::uint64_t refs = 0;
  std::uint64_t unique_cids = 0;
  std::uint64_t linked = 0;
  std::uint64_t available = 0;
  std::vector<std::string> unlinked;
  std::uint64_t unreadable = 0;
  bool operator==(const ScanReport&) const = default;
};

struct ScanRecord {
  std::string generated;
  std::string spool;
  std::string rows_path;
  ScanReport report;
};

struct ScanSnapshot {
  std::string generated;
  std::string spool;
  std::string rows_path;
  ScanReport report;
  std::vector<ScannedPaste> rows;
};

struct ScanResult {
  std::vector<ScannedPaste> rows;
  ScanReport report;
};

// Scans entries[first..]; the carriers and titles come from all entries, so
// a CID carried only by an older paste stays linked in a partial scan.
ScanResult scan(const std::string& spool, const std::vector<model::PasteIndex>& entries, std::size_t first = 0);

// Writes the rows (to out, else spool/cid-scan.jsonl) and then the summary
// (spool/cid-scan-summary.json), each through a unique temporary and a
// rename. Failure: "write {path}: {error}".
std::expected<ScanRecord, std::string> write_scan(
    const std::string& spool, const std::optional<std::string>& out, const std::vector<ScannedPaste>& rows,
    const ScanReport& report, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The saved scan: the summary and its rows, else a report rebuilt from the
// rows file alone; none when neither reads.
std::optional<ScanSnapshot> load_scan(const std::string& spool);
// load_scan, kept while both files keep their identity (device, inode,
// size, modification time).
std::shared_ptr<const ScanSnapshot> load_scan_cached(const std::string& spool);

std::optional<std::vector<ScannedPaste>> read_scan_rows(const std::string& path);

// Readers and writers of the two files (for the fuzz targets and tests).
std::expected<ScannedPaste, std::string> read_scanned_paste(std::string_view line);
std::expected<ScanRecord, std::string> read_scan_record(std::string_view text);
std::string scanned_paste_json(const ScannedPaste& p);
std::string scan_record_json(const ScanRecord& r);  // indented, no final line feed
std::string scan_report_json(const ScanReport& r);

// Trimmed candidates: whole CID texts once each, the others (kept as they
// come, repeats too) as rejected; blank ones go into neither list.
struct UniqueCids {
  std::vector<std::string> cids;
  std::vector<std::string> rejected;
};
UniqueCids unique_cids(std::vector<std::string> candidates);

// The trimmed option, else the trimmed UUCP_SPOOL; a blank value counts as
// absent. Failure: "no spool: pass --spool or set UUCP_SPOOL".
std::expected<std::string, std::string> spool_from(const std::optional<std::string>& option);

}  // namespace quillory::cid_collection

namespace quillory {
std::expected<std::filesystem::path, std::string> cid_spool(const std::optional<std::string>& option);
}
