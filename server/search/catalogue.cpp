/*
 * Reads the paste catalogue of a spool into one list of rows, newest first. rows_with_source takes
 * index.jsonl when it can be read and otherwise the ".meta" files of the directory;
 * rows_of_index_text and row_of_meta turn the two kinds of text into the same Row, both walking it
 * with for_lines. The source name and the scanned count tell the caller where the rows came from
 * and how many records were read. Sorting and the removal of repeated ids happen once, after
 * either path.
 */
#include "server/search/catalogue.hpp"

#include <dirent.h>

#include <algorithm>
#include <optional>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::ipfs_index {

namespace {

struct IndexRow {
  std::string id;
  std::string title;
  // Optional fields may be absent from a line; rows_of_index_text turns an absent text into "" and
  // an absent size into 0, so a Row does not show the difference.
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::optional<std::string> cid;
  std::optional<std::string> witness;
  std::optional<std::string> ipfs_cid;
  std::optional<std::string> timestamp;
  std::optional<std::uint64_t> size;
  std::optional<std::string> uucp_path;
};

// Ties the JSON keys to the members of IndexRow. It is built on first use and then shared; "id" is
// the one field declared as required.
const qy::json::Record<IndexRow>& index_row_record() {
  static const qy::json::Record<IndexRow> r{"IndexRow",
                                            {
                                                qy::json::required("id", &IndexRow::id),
                                                qy::json::with_default("title", &IndexRow::title),
                                                qy::json::optional("description", &IndexRow::description),
                                                qy::json::with_default("keywords", &IndexRow::keywords),
                                                qy::json::optional("cid", &IndexRow::cid),
                                                qy::json::optional("witness", &IndexRow::witness),
                                                qy::json::optional("ipfs_cid", &IndexRow::ipfs_cid),
                                                qy::json::optional("timestamp", &IndexRow::timestamp),
                                                qy::json::optional("size", &IndexRow::size),
                                                qy::json::optional("uucp_path", &IndexRow::uucp_path),
                                            },
                                            qy::json::ArrayForm::prefix};
  return r;
}

// A failed read and text that is not UTF-8 give the same empty result, so the caller skips the
// file in both cases.
std::optional<std::string> read_text_file(const std::string& path) {
  auto bytes = qy::fs::read_file(path);
  if (!bytes || !qy::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Calls f for each line without its "\n" or "\r\n". Text that ends in a newline yields one more,
// empty line, and empty text yields a single empty line, so f has to cope with those.
template <class F>
void for_lines(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Decimal digits with an optional "+"; anything else (or too large) is 0.
std::uint64_t meta_size(std::string_view v) { return qy::text::parse_unsigned<std::uint64_t>(v).value_or(0); }

}  // namespace

RowsWithSource rows_of_index_text(std::string_view text) {
  RowsWithSource out;
  out.source = "index.jsonl";
  for_lines(text, [&](std::string_view line) {
    // Validity is tested per line so that bad bytes cost one record; the blank test also drops the
    // empty last line from for_lines.
    if (!qy::text::is_valid_utf8(line) || qy::text::trim(line).empty()) return;
    auto rec = index_row_record().read(line);
    if (!rec) return;
    // Counts lines that parse as a record, including those dropped next for a blank id, so the
    // count can exceed the number of rows.
    ++out.scanned;
    if (qy::text::trim(rec->id).empty()) return;
    Row r;
    r.id = std::move(rec->id);
    r.title = std::move(rec->title);
    r.keywords = std::move(rec->keywords);
    r.description = rec->description.value_or("");
    r.cid = rec->cid.value_or("");
    r.witness = rec->witness.value_or("");
    r.timestamp = rec->timestamp.value_or("");
    r.uucp_path = rec->uucp_path.value_or("");
    // Trimmed, so that a value of blanks counts as no IPFS CID and exact comparisons are not upset
    // by stray spaces.
    r.ipfs_cid = std::string(qy::text::trim(rec->ipfs_cid.value_or("")));
    r.size = rec->size.value_or(0);
    out.rows.push_back(std::move(r));
  });
  return out;
}

Row row_of_meta(std::string_view name, std::string_view text) {
  Row r;
  // Cuts the five characters of ".meta" off the name; a shorter name gives an empty id.
  r.id = std::string(name.substr(0, name.size() >= 5 ? name.size() - 5 : 0));
  // The timestamp is the part of the id before the first "_": "20240101_120000_x.meta" gives
  // "20240101". An id without "_" is used whole, since substr accepts npos as a length.
  r.timestamp = r.id.substr(0, r.id.find('_'));
  for_lines(text, [&](std::string_view line) {
    // Splits at the first colon only, so "Title: a: b" keeps "a: b" as its value. Lines without a
    // colon are passed over, and if a key is repeated the last value stays.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = qy::text::trim(line.substr(0, colon));
    const std::string value(qy::text::trim(line.substr(colon + 1)));
    if (key == "Title") r.title = value;
    else if (key == "Description") r.description = value;
    else if (key == "CID") r.cid = value;
    else if (key == "Witness") r.witness = value;
    else if (key == "IPFS") r.ipfs_cid = value;
    else if (key == "Size") r.size = meta_size(value);
  });
  return r;
}

RowsWithSource rows_with_source(const std::string& spool) {
  RowsWithSource out;
  // A bad byte spoils its own line only, never the whole catalogue.
  if (auto bytes = qy::fs::read_file(spool + "/index.jsonl")) {
    out = rows_of_index_text(*bytes);
  } else {
    out.source = "spool metadata";
    DIR* d = ::opendir(spool.c_str());
    // A directory that cannot be opened gives no rows, with the source still set to "spool
    // metadata".
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string name = qy::text::utf8_lossy(e->d_name);
      // The length test leaves out a file named just ".meta", whose id would be empty.
      if (name.size() <= 5 || !name.ends_with(".meta")) continue;
      // Opened by the raw directory name, because the converted one may differ from it when the
      // name is not valid UTF-8.
      auto meta = read_text_file(spool + "/" + e->d_name);
      if (!meta) continue;
      ++out.scanned;
      out.rows.push_back(row_of_meta(name, *meta));
    }
    ::closedir(d);
  }
  // Timestamps are compared as text, descending, with the id breaking ties. Rows equal in both
  // keep the order they were read in, and readdir's own order is not one to rely on.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const Row& a, const Row& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.id > b.id;
  });
  // std::unique compares neighbours and keeps the first of each run, so for index lines with the
  // same id and timestamp the earlier line stays. It only moves the kept rows forward; the erase
  // drops the leftover tail.
  auto last = std::unique(out.rows.begin(), out.rows.end(), [](const Row& a, const Row& b) { return a.id == b.id; });
  out.rows.erase(last, out.rows.end());
  return out;
}

}  // namespace quillory::ipfs_index

namespace quillory::cid_collection {

// Case and surrounding blanks do not matter, so " Available " gives Local. Empty or unknown text
// gives All instead of an error.
ScanFilter ScanFilter::parse(std::string_view text) {
  const std::string t = qy::text::to_lower(qy::text::trim(text));
  if (t == "linked") return Linked;
  if (t == "local" || t == "available") return Local;
  if (t == "unlinked") return Unlinked;
  return All;
}

}  // namespace quillory::cid_collection
