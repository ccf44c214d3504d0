// The organisation listing: fetched from GitHub 100 repositories a page in
// order of last push, kept for the day in data/repo-watch/org-{date}.json,
// and the predicates the queue applies to listings and rows.
// org_repos runs on the queue build's thread; the predicates are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queravel/base/gh.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

inline constexpr std::string_view kOrg = "orvanel";

// The cached listing of the date unless `refresh`, else the pages fetched
// anew and the cache replaced. Errors: the client's texts unchanged, "org
// listing is not an array", "org listing row: {}", directory and "write {}: {}".
std::expected<std::vector<Listing>, std::string> org_repos(gh::Api& api, std::string_view date,
                                                           bool refresh);

// Name (lower-cased) containing "mcp", or language exactly "Rust".
bool selected(const Listing& l);
bool name_has_mcp(std::string_view name);
std::vector<Listing> select(const std::vector<Listing>& all);

// full_name exactly as listed; a later listing replaces an earlier one.
std::map<std::string, Listing> index_by_full_name(const std::vector<Listing>& all);

// The digits after "page=" in the rel="last" entry of a Link header.
std::optional<std::uint64_t> last_page(std::string_view link);

// Row predicates of the report, each keeping the rows in order.
std::vector<const Row*> with_open_prs(const std::vector<Row>& rows);
std::vector<const Row*> behind_parent(const std::vector<Row>& rows);
std::vector<const Row*> moved(const std::vector<Row>& rows);
std::vector<const Row*> without_mirror(const std::vector<Row>& rows);
std::vector<const Row*> fetch_failed(const std::vector<Row>& rows);
std::vector<std::pair<const Row*, const ForkFact*>> fork_pairs(const std::vector<Row>& rows);

}  // namespace queravel::queue
