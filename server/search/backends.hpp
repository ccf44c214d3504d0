// The three paste backends of a search and the catalogue scans of the CID
// and IPFS-name searches: the backend choice (SEARCH_BACKEND), the outcome
// record the search API reports, the spool scan with its two body limits
// (SEARCH_MAX_BODY_SCAN, SEARCH_MAX_BODY_BYTES, read at every scan), the
// PostgreSQL read path, and the row JSON of catalogue rows.
// No state; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/search/search_core.hpp"

namespace quillory::ipfs_index { struct Row; }

namespace quillory::search {

class PgPool;

class Backend {
 public:
  enum Kind { Spool, Textdex, Postgres };
  constexpr Backend(Kind k = Spool) : k_(k) {}
  // Trimmed, ASCII lower-cased: "pg"/"postgres"/"postgresql", "textdex";
  // anything else (unset included) is Spool.
  static Backend from_env();
  static Backend parse(std::string_view value);
  // The same reading, but none for a value that names no backend ("spool"
  // and the empty text name Spool); what the start-up check refuses.
  static std::optional<Backend> known(std::string_view value);
  static constexpr std::string_view kAccepted = "spool, textdex, pg, postgres, postgresql";
  constexpr Kind kind() const { return k_; }
  bool operator==(const Backend&) const = default;

 private:
  Kind k_;
};

struct Outcome {
  std::vector<search_core::SearchResult> results;
  std::optional<std::string> fallback;
  std::string backend;
  std::uint64_t bodies_scanned = 0;
  bool truncated = false;

  // The spool scan over the cached index view.
  static Outcome spool(const std::string& spool_dir, const search_core::SearchQuery& query,
                       std::optional<std::string> fallback);
};

// The two body limits as the environment gives them now.
struct BodyLimits {
  std::uint64_t max_scan;
  std::uint64_t max_bytes;
};
BodyLimits body_limits_from_env();

std::vector<nlohmann::json> cid_search_spool(const std::string& spool_dir, std::string_view needle,
                                             std::size_t limit);
std::vector<nlohmann::json> ipfs_name_search_spool(const std::string& spool_dir, std::string_view name,
                                                   std::string_view cid, std::size_t limit);
nlohmann::json row_json(const ipfs_index::Row& row);

}  // namespace quillory::search

namespace quillory::db {

// Full-text hits of the table `pastes`, best ranked first. Fails with the
// pool's or the statement's error text.
std::expected<std::vector<search_core::SearchResult>, std::string> search_postgres(search::PgPool& pool,
                                                                                   std::string_view q,
                                                                                   std::uint64_t limit);

}  // namespace quillory::db
