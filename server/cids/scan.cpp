/*
 * Resolves the CIDs mentioned in a spool's pastes, counts them, and saves and reloads the outcome
 * as JSON. scan builds rows and a report in memory, write_scan puts the rows on disk before the
 * summary that names them, and load_scan follows the summary to its rows or rebuilds the counts
 * from the rows alone. load_scan_cached shares finished snapshots between threads, keyed by spool
 * and checked against file stamps under a mutex. One set of record tables serves both reading and
 * writing, so the two directions agree on the member names.
 */
#include "server/cids/scan.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"

namespace quillory::cid_collection {

namespace {

// A function-local static is built on first use and its initialization is thread-safe, so row_rec
// can nest this table whatever is called first. An unlinked CID has no paste_id or title, hence
// the two optional members.
const qy::json::Record<Ref>& ref_rec() {
  static const qy::json::Record<Ref> r{"Ref",
                                       {
                                           qy::json::required("cid", &Ref::cid),
                                           qy::json::optional("paste_id", &Ref::paste_id),
                                           qy::json::optional("title", &Ref::title),
                                           qy::json::required("available", &Ref::available),
                                       }};
  return r;
}

const qy::json::Record<ScannedPaste>& row_rec() {
  static const qy::json::Record<ScannedPaste> r{"ScannedPaste",
                                                {
                                                    qy::json::required("paste_id", &ScannedPaste::paste_id),
                                                    qy::json::required("refs", &ScannedPaste::refs, ref_rec()),
                                                }};
  return r;
}

// Used in two places: nested in the summary record and written alone by scan_report_json. A change
// of a member here changes both outputs.
const qy::json::Record<ScanReport>& report_rec() {
  static const qy::json::Record<ScanReport> r{
      "ScanReport",
      {
          qy::json::required("pastes", &ScanReport::pastes),
          qy::json::required("pastes_with_refs", &ScanReport::pastes_with_refs),
          qy::json::required("refs", &ScanReport::refs),
          qy::json::required("unique_cids", &ScanReport::unique_cids),
          qy::json::required("linked", &ScanReport::linked),
          qy::json::required("available", &ScanReport::available),
          qy::json::with_default("unlinked", &ScanReport::unlinked),
          qy::json::required("unreadable", &ScanReport::unreadable),
      }};
  return r;
}

const qy::json::Record<ScanRecord>& record_rec() {
  static const qy::json::Record<ScanRecord> r{"ScanRecord",
                                              {
                                                  qy::json::required("generated", &ScanRecord::generated),
                                                  qy::json::required("spool", &ScanRecord::spool),
                                                  qy::json::required("rows_path", &ScanRecord::rows_path),
                                                  qy::json::required("report", &ScanRecord::report, report_rec()),
                                              }};
  return r;
}

// Counts of the distinct CIDs over rows, in row and ref order; the first ref
// of a CID decides.
void count_distinct(const std::vector<ScannedPaste>& rows, ScanReport& rep,
                    const std::function<bool(const Ref&)>& linked, const std::function<bool(const Ref&)>& available) {
  // The set holds views into the cid strings of rows, so rows must stay unchanged while this runs.
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows)
    for (const auto& ref : row.refs) {
      // A CID mentioned by three pastes adds 3 to refs in count_rows but 1 to unique_cids here,
      // and at most 1 each to linked and available.
      if (!seen.insert(ref.cid).second) continue;
      ++rep.unique_cids;
      if (linked(ref)) ++rep.linked;
      else rep.unlinked.push_back(ref.cid);
      if (available(ref)) ++rep.available;
    }
}

// Adds to the report without resetting it, so it needs counters that start at zero. It leaves
// pastes to the caller: scan counts them as it reads, load_scan takes the number of rows.
void count_rows(const std::vector<ScannedPaste>& rows, ScanReport& rep) {
  for (const auto& row : rows) {
    if (!row.refs.empty()) ++rep.pastes_with_refs;
    rep.refs += row.refs.size();
  }
}

// An unreadable file and one that is not UTF-8 give the same empty result, which sends load_scan
// to the rows file.
std::optional<std::string> read_utf8(const std::string& path) {
  auto bytes = qy::fs::read_file(path);
  if (!bytes || !qy::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

using Stamp = std::optional<qy::fs::FileStamp>;

}  // namespace

std::expected<ScannedPaste, std::string> read_scanned_paste(std::string_view line) { return row_rec().read(line); }
std::expected<ScanRecord, std::string> read_scan_record(std::string_view text) { return record_rec().read(text); }
std::string scanned_paste_json(const ScannedPaste& p) { return row_rec().write(p); }
// Of these writers, this one alone indents. Rows must stay on one line each, because
// read_scan_rows splits its input at line feeds.
std::string scan_record_json(const ScanRecord& r) { return record_rec().write_pretty(r); }
std::string scan_report_json(const ScanReport& r) { return report_rec().write(r); }

// Indexes all entries first, then reads each paste from first on, separates its header from its
// body and turns the CIDs of the body into refs. The maps and sets hold views and pointers into
// entries, so the vector must not change during the call. With first at or past the end, the rows
// are empty and the counts zero.
ScanResult scan(const std::string& spool, const std::vector<model::PasteIndex>& entries, std::size_t first) {
  std::unordered_map<std::string_view, const model::PasteIndex*> carriers, titles;
  for (const auto& e : entries) {
    // With a repeated id the later entry supplies the title shown in refs, while the paste itself
    // is scanned once, at its first place in the loop below.
    if (e.ipfs_cid) carriers.insert_or_assign(std::string_view(*e.ipfs_cid), &e);
    titles.insert_or_assign(std::string_view(e.id), &e);
  }
  // linked_paste through the carriers above (the later entry wins).
  std::vector<model::PasteIndex> none;
  // linked_paste gets an empty catalogue, so it can match no entry; the entries are searched
  // through the carriers map instead, one hash lookup for each new CID. What linked_paste finds by
  // other means still comes before the carriers.
  const Catalogue no_catalogue(none);
  std::unordered_map<std::string, std::optional<Linked>> linked_cache;
  std::unordered_map<std::string, bool> block_cache;
  // A CID that resolves to nothing is cached too, as an empty optional. The returned reference
  // stays valid when later CIDs are added, because unordered_map keeps its elements in place on a
  // rehash.
  auto linked_of = [&](const std::string& cid) -> const std::optional<Linked>& {
    auto it = linked_cache.find(cid);
    if (it != linked_cache.end()) return it->second;
    auto l = linked_paste(spool, no_catalogue, cid);
    if (!l) {
      if (auto c = carriers.find(cid); c != carriers.end()) l = Linked{c->second->id, c->second->title};
    }
    return linked_cache.emplace(cid, std::move(l)).first->second;
  };
  auto block_of = [&](const std::string& cid) {
    auto it = block_cache.find(cid);
    if (it != block_cache.end()) return it->second;
    return block_cache.emplace(cid, ipfs::has_block(cid)).first->second;
  };

  ScanResult out;
  std::unordered_set<std::string_view> met;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Skips a repeated id before its file is read, so that a paste with two index rows is counted
    // once, whether readable or not.
    if (!met.insert(e.id).second) continue;
    auto bytes = read_paste_file(spool, e.id);
    if (!bytes) {
      ++out.report.unreadable;
      continue;
    }
    ++out.report.pastes;
    // Bytes that are not UTF-8 are replaced, so a damaged paste is still scanned for the CIDs it
    // holds.
    const std::string text = qy::text::utf8_lossy(*bytes);
    const Header h = parse_header(text);
    const auto own = own_ipfs_cid(h);
    ScannedPaste row{e.id, {}};
    for (auto& c : cids_in(reference_body(text, h))) {
      // A paste is not a reference to itself. This test drops the CID its own header names, and
      // the one below drops a CID that resolves back to the same id.
      if (own && c == *own) continue;
      const auto& linked = linked_of(c);
      if (linked && linked->paste_id == e.id) continue;
      Ref r;
      if (linked) {
        r.paste_id = linked->paste_id;
        // The title that came with the link is preferred. If the link has none, the index entry of
        // the linked paste supplies it, and without such an entry the title stays absent.
        if (linked->title) r.title = linked->title;
        else if (auto t = titles.find(linked->paste_id); t != titles.end()) r.title = t->second->title;
      }
      // Must come before the move on the next line, which leaves c without its text.
      r.available = block_of(c);
      r.cid = std::move(c);
      row.refs.push_back(std::move(r));
    }
    // A paste without refs still gets a row, so the number of rows equals report.pastes. load_scan
    // depends on this when it rebuilds the report.
    out.rows.push_back(std::move(row));
  }
  count_rows(out.rows, out.report);
  // Every ref in the rows has passed through linked_of and block_of, so these lookups find
  // existing entries and add none.
  count_distinct(
      out.rows, out.report, [&](const Ref& r) { return linked_cache[r.cid].has_value(); },
      [&](const Ref& r) { return block_cache[r.cid]; });
  return out;
}

std::expected<ScanRecord, std::string> write_scan(const std::string& spool, const std::optional<std::string>& out,
                                                  const std::vector<ScannedPaste>& rows, const ScanReport& report,
                                                  std::chrono::system_clock::time_point now) {
  // The summary names the rows for a server whose working directory is
  // another: a relative --out is kept absolute.
  std::error_code ec;
  const std::string rows_path = !out ? spool + "/cid-scan.jsonl"
                                : std::filesystem::path(*out).is_absolute()
                                    ? *out
                                    : std::filesystem::absolute(*out, ec).string();
  // The whole output is built in memory so that one atomic write replaces the file. A scan without
  // rows writes an empty file, which reads back as an empty list.
  std::string buf;
  for (const auto& row : rows) {
    row_rec().write(row, buf);
    buf += '\n';
  }
  // Returning here leaves the earlier summary as it was, so no summary is written for rows that
  // did not reach the disk.
  if (auto w = qy::fs::write_atomic(rows_path, buf); !w) return std::unexpected("write " + rows_path + ": " + w.error());
  ScanRecord rec{qy::text::rfc3339_seconds(now), spool, qy::text::utf8_lossy(rows_path), report};
  const std::string summary_path = spool + "/cid-scan-summary.json";
  if (auto w = qy::fs::write_atomic(summary_path, scan_record_json(rec) + "\n"); !w)
    return std::unexpected("write " + summary_path + ": " + w.error());
  return rec;
}

// An empty result means the file could not be read. A file that is empty or holds nothing but
// damaged rows gives an empty vector instead.
std::optional<std::vector<ScannedPaste>> read_scan_rows(const std::string& path) {
  // Checked line by line: one damaged row never hides the others.
  auto text = qy::fs::read_file(path);
  if (!text) return std::nullopt;
  std::vector<ScannedPaste> rows;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a line feed, nl is npos and substr takes all that is left, so a last line that lacks
    // its line feed is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!qy::text::is_valid_utf8(line) || qy::text::trim(line).empty()) continue;
    if (auto row = row_rec().read(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<ScanSnapshot> load_scan(const std::string& spool) {
  if (auto text = read_utf8(spool + "/cid-scan-summary.json")) {
    if (auto rec = record_rec().read(*text)) {
      ScanSnapshot s{rec->generated, rec->spool, rec->rows_path, std::move(rec->report), {}};
      // The summary counts even without its rows: if they cannot be read, the snapshot keeps the
      // saved report and an empty row list.
      if (auto rows = read_scan_rows(s.rows_path)) s.rows = std::move(*rows);
      return s;
    }
  }
  // Reached when the summary is missing, is not UTF-8 or does not parse as a record.
  const std::string rows_path = spool + "/cid-scan.jsonl";
  struct stat st {};
  if (::stat(rows_path.c_str(), &st) != 0) return std::nullopt;
  auto rows = read_scan_rows(rows_path);
  if (!rows) return std::nullopt;
  ScanSnapshot s;
  // All counting comes before the rows are moved into the snapshot below. The report's unreadable
  // stays 0, because a paste that could not be read left no row to count.
  s.report.pastes = rows->size();
  count_rows(*rows, s.report);
  // Linked and available are taken as the rows saved them, with no new lookup of pastes or blocks,
  // so they tell the state at the time of the scan.
  count_distinct(
      *rows, s.report, [](const Ref& r) { return r.paste_id.has_value(); }, [](const Ref& r) { return r.available; });
  // The rows file records no time of its own, so its modification time, in whole seconds, stands
  // for the time of the scan.
  s.generated = qy::text::rfc3339_seconds(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec))));
  s.spool = spool;
  s.rows_path = qy::text::utf8_lossy(rows_path);
  s.rows = std::move(*rows);
  return s;
}

// Returns null when there is no scan to load. That answer is cached as well, under the stamps of
// the absent files, and holds until a stamp changes.
std::shared_ptr<const ScanSnapshot> load_scan_cached(const std::string& spool) {
  struct Entry {
    Stamp summary, rows;
    std::shared_ptr<const ScanSnapshot> snap;
  };
  static std::mutex mu;
  static std::unordered_map<std::string, Entry> cache;
  // The stamps are taken before loading. If a file is replaced in between, the entry keeps the
  // older stamp and the next call loads again; stamps taken afterwards could tie old content to
  // the new file.
  const Stamp summary = qy::fs::file_stamp(spool + "/cid-scan-summary.json");
  const Stamp rows = qy::fs::file_stamp(spool + "/cid-scan.jsonl");
  {
    std::lock_guard lock(mu);
    auto it = cache.find(spool);
    // A summary naming another rows file is not cached: that file's changes
    // would go unseen.
    if (it != cache.end() && it->second.summary == summary && it->second.rows == rows) return it->second.snap;
  }
  // Loading runs outside the lock, so a slow read does not hold up other callers. Two threads may
  // load the same spool at once, and the later one to finish sets the entry.
  auto loaded = load_scan(spool);
  std::shared_ptr<const ScanSnapshot> snap =
      loaded ? std::make_shared<const ScanSnapshot>(std::move(*loaded)) : nullptr;
  if (snap && snap->rows_path != spool + "/cid-scan.jsonl" && summary.has_value()) return snap;
  std::lock_guard lock(mu);
  // Bounds the cache at 17 spools: with 17 held, a new one empties the map first. Snapshots
  // already handed out live on through their shared pointers.
  if (cache.size() > 16 && !cache.contains(spool)) cache.clear();
  cache[spool] = {summary, rows, snap};
  return snap;
}

// Accepted CIDs keep the order of their first appearance. For a valid CID A, the list " A", "A",
// "x", "x", "" gives one cid, A, and two rejected x.
UniqueCids unique_cids(std::vector<std::string> candidates) {
  UniqueCids out;
  std::unordered_set<std::string> seen;
  for (auto& c : candidates) {
    const std::string t(qy::text::trim(c));
    if (t.empty()) continue;
    if (qy::mf::is_cid_text(t)) {
      if (seen.insert(t).second) out.cids.push_back(t);
    } else {
      out.rejected.push_back(t);
    }
  }
  return out;
}

// A blank option falls through to the environment and is not an error. An environment value that
// is not UTF-8 counts as absent, a test the option does not get. The views point into the source
// strings, so the result is returned as a copy.
std::expected<std::string, std::string> spool_from(const std::optional<std::string>& option) {
  if (option) {
    const std::string_view t = qy::text::trim(*option);
    if (!t.empty()) return std::string(t);
  }
  if (const char* env = std::getenv("UUCP_SPOOL"); env && qy::text::is_valid_utf8(env)) {
    const std::string_view t = qy::text::trim(env);
    if (!t.empty()) return std::string(t);
  }
  return std::unexpected(std::string("no spool: pass --spool or set UUCP_SPOOL"));
}

}  // namespace quillory::cid_collection

namespace quillory {
std::expected<std::filesystem::path, std::string> cid_spool(const std::optional<std::string>& option) {
  auto s = cid_collection::spool_from(option);
  if (!s) return std::unexpected(s.error());
  return std::filesystem::path(*s);
}
}  // namespace quillory
