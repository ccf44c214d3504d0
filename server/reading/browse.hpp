// The browse listing: its query record, the filter built from it, facet
// counts, one listing row, the whole page with its pager, and the link
// builder that keeps the current query while changing one key.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/body.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

struct BrowseParams {
  std::string q;
  std::string author;
  std::string tag;
  std::string client;
  std::string from;
  std::string to;
  std::string sort;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> per;
  std::string filter;
};

// Reads decoded query pairs; the error is the reader's text
// ("duplicate field `q`", "invalid digit found in string", ...).
std::expected<BrowseParams, std::string> read_browse_params(const qy::http::Pairs& pairs);

// The lower-cased fields a filter compares, made once per record.
struct BrowseHaystack {
  std::string title, description, keywords, id, author, filename;  // Unicode lower case
  std::string author_ascii, client_ascii;                          // ASCII lower case
  std::vector<std::string> keyword_list;
  std::string day;  // the first 8 digits of the timestamp
  static BrowseHaystack of(const model::PasteIndex& record);
};

struct BrowseFilter {
  std::string q;       // trimmed, lower-cased
  std::string author;  // trimmed
  std::string client;  // trimmed
  std::string name;
  std::vector<std::string> tags;  // lower-cased
  std::string date;    // up to 8 digits
  std::string from;    // up to 8 digits
  std::string to;

  static BrowseFilter from_params(const BrowseParams& params);
  bool matches(const model::PasteIndex& record) const;
  bool matches(const BrowseHaystack& hay) const;
  bool active() const;
};

using Facet = std::vector<std::pair<std::string, std::uint64_t>>;
enum class FacetField { author, keywords, client };

// Most frequent trimmed non-empty values, at most limit.
Facet browse_facets(const std::vector<const model::PasteIndex*>& records, FacetField field,
                    std::size_t limit);

struct BrowsePage {
  std::string rows;
  std::string summary;
  std::string base;
  BrowseParams params;
  BrowseFilter filter;
  Facet authors, tags, clients;
  std::uint64_t page = 1;
  std::uint64_t pages = 1;
  std::uint64_t per = 50;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t matches = 0;
};

std::string browse_with(std::string_view base, const BrowseParams& params, std::string_view key,
                        std::string_view value);
std::string browse_clip(std::string_view text, std::size_t max);
std::string render_browse_row(std::string_view base, const BrowseParams& params,
                              const model::PasteIndex& record);
std::string render_browse_pager(std::string_view label, std::string_view href, bool current);
std::string render_browse_page(const BrowsePage& page);

// The summary line for n matches of total records under the filter.
std::string browse_summary(std::uint64_t n, std::uint64_t total, const BrowseFilter& filter);

}  // namespace quillory::handlers
