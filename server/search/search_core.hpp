// The matching rules every local search shares: how a query is cut into
// terms, when a text matches them, how an excerpt is cut around the first
// match, the hit record SearchResult, and the scan of the spool's pastes
// that the spool backend runs. Only read_body_prefix touches a file; nothing
// here takes a lock. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillory::handlers { class IndexSnapshot; }

namespace quillory::search_core {

struct SearchResult {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string match_type;
  std::string excerpt;
  std::string url;
  std::string timestamp;
  std::uint64_t size = 0;
  std::optional<std::string> source;
  std::optional<std::string> file_path;
  bool operator==(const SearchResult&) const = default;
};

// Members in name order; description null when absent, source and
// file_path left out when absent.
nlohmann::json to_json(const SearchResult& r);

// One paste as the scan sees it (one per index line).
struct Doc {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string timestamp;
  std::uint64_t size = 0;
};

enum class MatchMode { Phrase, All, Any };
enum class MatchScope { All, Metadata, Content };

// "phrase" / "all" / "any"; any other text is Phrase.
MatchMode parse_mode(std::string_view s);
std::string_view mode_name(MatchMode m);
// "all" / "metadata" / "content"; any other text is All.
MatchScope parse_scope(std::string_view s);
std::string_view scope_name(MatchScope s);

struct SearchQuery {
  std::string q;
  std::uint64_t limit = 50;
  MatchMode mode = MatchMode::Phrase;
  MatchScope scope = MatchScope::All;
};

// The body budget of one scan, updated in place.
struct BodyScan {
  std::uint64_t scanned = 0;
  std::uint64_t max_scan = 1000;
  bool truncated = false;
  std::map<std::string, std::string> paths;  // paste id -> paste file
  std::uint64_t max_bytes = 16384;
};

// Lower-cased terms of a query, cut at Unicode white space and ",", ";",
// "|"; in query order, repeats kept, empty pieces dropped.
std::vector<std::string> query_terms(std::string_view q);

// text must be lower-cased already; terms are.
bool terms_match(std::string_view text, const std::vector<std::string>& terms, MatchMode mode);

// Text around the earliest match of any term, radius in characters, with
// "…" marks where text was left out. Cuts only at character boundaries.
std::string best_excerpt(std::string_view text, const std::vector<std::string>& terms,
                         std::size_t radius);

// Scan of docs newest (last) first.
std::vector<SearchResult> search(std::span<const Doc> docs, BodyScan& scan, const SearchQuery& query);

// The same scan straight over the cached index view. Body paths come from
// the records' uucp_path (the last line of an id wins) and are read only
// when they lie directly in the spool and the id is a valid paste id. The
// lower-cased metadata of a snapshot is worked out once and kept with it.
std::vector<SearchResult> search_index(const std::shared_ptr<const handlers::IndexSnapshot>& index,
                                       const std::string& spool, BodyScan& scan, const SearchQuery& query);

}  // namespace quillory::search_core

namespace quillory::search {

// The first max_bytes bytes of the file as text (invalid UTF-8 replaced),
// or nothing when it cannot be opened or read.
std::optional<std::string> read_body_prefix(const std::string& path, std::uint64_t max_bytes);

}  // namespace quillory::search
