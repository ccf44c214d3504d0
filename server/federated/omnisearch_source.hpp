// One source task of the federated search: a mount's own search API through
// the tile protocol, else its pages (omnisearch_crawl.hpp), always ending
// with one SourceOutcome. Also the normaliser that turns a search API's JSON
// answer into hit objects.
//
// search_source blocks for at most the API time-out plus the crawl's page
// time-outs; it never fails. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/federated/omnisearch_crawl.hpp"

namespace quillory::tile_mount {
struct Mount;
}

namespace quillory::omnisearch {

struct SourceOutcome {
  std::string source;
  std::vector<nlohmann::json> results;
  std::vector<std::string> errors;
  std::string mode;  // "api", "html" or "missing"
  std::uint64_t pages_fetched = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> api_status;
  bool api_implemented = false;
};

// Whether a mount's calls need a tile session (as its own pages do).
bool needs_session(const tile_mount::Mount& mount);

// caller_session: the caller holds a tile session (or another identity the
// tile routes accept); mounts that ask for one are skipped otherwise.
SourceOutcome search_source(const std::string& mount, std::string_view query, const Table& table,
                            std::uint64_t max_pages, std::uint64_t per_source, bool caller_session);

std::optional<std::vector<nlohmann::json>> normalize_api_results(const std::string& source,
                                                                 const std::string& source_title,
                                                                 const nlohmann::json& answer,
                                                                 std::string_view query, std::uint64_t per_source);

}  // namespace quillory::omnisearch
