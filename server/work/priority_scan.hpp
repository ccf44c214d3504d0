// The priority scan: every spool paste whose body names code (a GitHub
// reference, a tile, or an IPFS identifier that is not raw block content)
// becomes one queue item of scan.jsonl in the priority state directory, in
// spool-index order, replaced whole through a unique temporary and a rename.
//
// A scan is one pass over the spool index. Paste files are read only when
// their name is a plain spool name, they are regular files of at most
// 4 MiB with a text-like extension, and then only their first 512 KiB. The
// links of each file are kept between scans with the file's identity
// (device, inode, size, modification time), so a rescan reads only what
// changed. One scan runs at a time per state directory; a caller that finds
// one running waits and then runs a scan that starts after its own call.
//
// scan.jsonl takes the modification time the index had when the scan read
// it, and the process remembers the index's whole identity, so a paste
// indexed while a scan runs leaves the queue stale.
//
// Lines of every queue file are checked one by one: a line that is not UTF-8
// or does not read is skipped alone.
// All functions are safe from any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/work/priority_scan_route.hpp"
#include "server/work/record_readers.hpp"

namespace quillory::priority {

// PRIORITY_DIR when set, UTF-8 and not blank; else {spool}/.priority.
// Read afresh at each call; nothing is created.
std::string state_dir(const std::string& spool);

// Rebuilds scan.jsonl. Errors: "cannot read {index}: {error}", "cannot
// create {dir}: {error}", "cannot write {temporary}: {error}", "cannot
// rename {scan.jsonl}: {error}"; a failed scan leaves the old file.
std::expected<ScanSummary, std::string> scan(const std::string& spool);

// True when scan.jsonl should be rebuilt: it is missing, or the index
// changed since the scan that wrote it read it (false without an index).
bool scan_is_stale(const std::string& spool);

// The spool index by id; the last line of an id wins.
std::map<std::string, IndexLine> index_of(const std::string& spool);

// True when a readable index line has this id.
bool indexed(const std::string& spool, std::string_view id);

// The non-blank lines of a text file that are UTF-8, untrimmed, in file
// order (a carriage return before a newline dropped); none when the file
// cannot be read.
std::vector<std::string> read_lines(const std::string& file);

}  // namespace quillory::priority
