// The page fallback of the federated search: a mount's index page and a
// bounded number of the pages it links to, turned into plain text by a few
// string scans (no HTML parser), scored by query-term counts, one hit per
// page that holds any term.
//
// Pages of builtin mounts are fetched from this server itself over HTTP at
// self_base(); other mounts through the tile protocol, each fetch bounded
// by the page time-out (see omnisearch_calls.hpp for the gates).
// The text helpers are pure; the fetches block. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {
class MountTable;
}

namespace quillory::omnisearch {

using Table = std::shared_ptr<const tile_mount::MountTable>;

struct Page {
  std::string path;
  std::string title;
  std::string text;
};

struct FallbackResult {
  std::vector<nlohmann::json> hits;
  std::vector<std::string> failures;
  std::uint64_t pages = 0;
};

inline constexpr std::uint64_t kSelfReplyCap = 4u << 20;

FallbackResult html_fallback(const std::string& mount, const std::string& source_title, std::string_view query,
                             std::uint64_t max_pages, std::uint64_t per_source, const Table& table);
std::expected<tile_mount::TileResponse, std::string> fetch_page(const std::string& mount, const std::string& tail,
                                                                const Table& table);
std::expected<tile_mount::TileResponse, std::string> fetch_builtin(const std::string& route,
                                                                   const std::string& tail,
                                                                   std::uint64_t page_timeout_ms);

std::vector<nlohmann::json> search_text_in_pages(const std::string& source, const std::string& source_title,
                                                 const std::vector<Page>& pages, std::string_view query);
std::string html_text(std::string_view html);
std::optional<std::string> html_title(std::string_view html);
std::string strip_blocks(std::string_view html, std::string_view tag);
std::vector<std::string> extract_links(std::string_view html);
std::optional<std::string> normalize_link(std::string_view mount, std::string_view base, std::string_view link);
bool looks_like_asset(std::string_view path);
std::string decode_basic_entities(std::string_view text);

// Stable sort by "score", highest first (missing or non-number as 0).
void sort_by_score(std::vector<nlohmann::json>& hits);
double score_of(const nlohmann::json& hit);
// Keeps the first n and numbers them from 1 under "rank".
void keep_and_rank(std::vector<nlohmann::json>& hits, std::uint64_t n);

// A link path made safe for a URL: bytes outside the unreserved set, the
// sub-delimiters, ":", "@", "/" and "%" are percent-encoded.
std::string url_path_escape(std::string_view path);

}  // namespace quillory::omnisearch
