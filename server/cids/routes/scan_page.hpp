// The "/cids" page over the last saved spool scan: stat boxes that link to
// their filters, a filter form, one table row per kept reference, and the
// CIDs no paste owns. Pure text builders; every text from data is escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/cids/scan.hpp"
#include "server/search/catalogue.hpp"

namespace quillory::cid_collection {

// spool: the configured spool; query: the raw query text (not trimmed).
std::string render_scan_page(const std::string& spool, const ScanSnapshot* snapshot, std::string_view base,
                             std::string_view query, ScanFilter filter);

// One count box; a box with a target links to "{base}/cids?f=…&q=…" and is
// "active" when the target is the page's filter. escaped_base is escaped.
std::string stat_box(std::uint64_t value, std::string_view label, std::optional<ScanFilter> target,
                     ScanFilter current, std::string_view escaped_base, std::string_view query, bool warn);

}  // namespace quillory::cid_collection
