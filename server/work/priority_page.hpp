// The face of the priority queue: GET "/priority" (filters, rows with
// Approve and Reject, the run of each item, a Rescan button) and the JSON
// API under "/api/priority" (list, one item with its log tail, decide, the
// plain log). Also the escaper most pages of this subsystem use and the
// badge of an item state.
//
// Every value from an item, a parameter or a file is HTML-escaped; names in
// links are percent-encoded first; the base path and ids inside inline
// handlers go through the JS-in-attribute escaper. Deciding needs an
// identified agent. JSON answers list members in name order.
// Renderers and handlers keep no state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/work/priority_scan_route.hpp"
#include "server/work/queue_records.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::priority {

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;.
std::string html_escape(std::string_view s);

// "🟢 approved", "🔴 rejected", "🟡 building", "✅ passed", "❌ failed",
// "⚪ unsupported", "⚠️ error", else "⚪ pending".
std::string badge(std::string_view state);

// The limit as the whole-number reader gave it: 1 to max (1000 on the
// page, 2000 in the API); absent, 0 or above max is 200.
std::uint64_t limit_param(std::optional<std::uint64_t> n, std::uint64_t max);

// The repo filter as it is compared: trimmed, trailing "/" gone, ASCII
// lower case.
std::string normalize_repo(std::string_view repo);

// kind "github" / "ipfs" / "tile" (else any), state exactly (empty: any),
// repo already normalised (empty: any; else the repository or its name).
bool matches(const Item& item, std::string_view kind, std::string_view state, std::string_view repo);

// One table row; base is the base path without trailing "/", unescaped.
std::string render_row(std::string_view base, const Item& item);

// The whole page; items is the whole queue, summary only when this request
// ran a scan.
std::string render_page(std::string_view base, const std::vector<Item>& items, std::string_view kind,
                        std::string_view state, std::string_view repo, const std::optional<ScanSummary>& summary,
                        std::uint64_t limit);

}  // namespace quillory::priority

namespace quillory::handlers {

qy::http::Response priority_page(qy::http::Request& req);
qy::http::Response api_priority_list(qy::http::Request& req);
qy::http::Response api_priority_item(qy::http::Request& req);
// 401 login_required without an agent.
qy::http::Response api_priority_decide(qy::http::Request& req, accounts::Sessions* sessions);
qy::http::Response api_priority_log(qy::http::Request& req);

}  // namespace quillory::handlers
