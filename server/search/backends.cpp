/*
 * Turns the SEARCH_BACKEND text into a backend choice, runs the spool search under limits taken
 * from the environment, filters catalogue rows for the CID and name searches, and sends the
 * full-text query to PostgreSQL. The spool and PostgreSQL searches both deliver
 * search_core::SearchResult values, while the two catalogue scans get their rows from
 * rows_with_source and turn matches into JSON through row_json. Nothing is kept here between
 * calls: the environment is read again each time, and a scan fetches its rows anew.
 */
#include "server/search/backends.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/model/index.hpp"
#include "server/search/catalogue.hpp"
#include "server/search/pg_pool.hpp"

namespace quillory::search {

// A value that known() does not recognise becomes Spool here, so a misspelt name cannot be told
// from "spool" by the result; callers that must tell them apart use known().
Backend Backend::parse(std::string_view value) { return known(value).value_or(Spool); }

std::optional<Backend> Backend::known(std::string_view value) {
  // " PG " is trimmed and lowered to "pg" and so selects Postgres; a value of blanks alone trims
  // to the empty text and selects Spool.
  const std::string v = qy::text::ascii_lower(qy::text::trim(value));
  if (v == "pg" || v == "postgres" || v == "postgresql") return Backend(Postgres);
  if (v == "textdex") return Backend(Textdex);
  if (v == "spool" || v.empty()) return Backend(Spool);
  return std::nullopt;
}

Backend Backend::from_env() {
  const char* v = std::getenv("SEARCH_BACKEND");
  // Text that is not UTF-8 is handled like an unset variable and does not reach parse().
  if (!v || !qy::text::is_valid_utf8(v)) return Spool;
  return parse(v);
}

namespace {

// Unset, non-UTF-8 and unparsable values all give dflt. A plain "0" does parse, so it is returned
// as 0 and the caller's own bounds decide what becomes of it.
std::uint64_t env_limit(const char* name, std::uint64_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v)) return dflt;
  return qy::text::parse_unsigned<std::uint64_t>(v).value_or(dflt);
}

// An empty needle is found at position 0 and so matches everything; both scans below test for an
// empty needle themselves.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

BodyLimits body_limits_from_env() {
  BodyLimits b{};
  // Out-of-range numbers are pulled to the nearest bound instead of being replaced by the default:
  // 0 becomes 1 and 250000 becomes 100000.
  b.max_scan = std::clamp<std::uint64_t>(env_limit("SEARCH_MAX_BODY_SCAN", 1000), 1, 100000);
  // There is an upper bound only: 0 stays 0, and 100000000 becomes 67108864.
  b.max_bytes = std::min<std::uint64_t>(env_limit("SEARCH_MAX_BODY_BYTES", 16384), 67108864);
  return b;
}

Outcome Outcome::spool(const std::string& spool_dir, const search_core::SearchQuery& query,
                       std::optional<std::string> fallback) {
  const BodyLimits limits = body_limits_from_env();
  // The scan record works in both directions: the limits go in before search_index, and the
  // scanned count and truncated flag are read from it afterwards, so both must be copied after the
  // call.
  search_core::BodyScan scan;
  scan.max_scan = limits.max_scan;
  scan.max_bytes = limits.max_bytes;
  auto index = handlers::shared_index(spool_dir);
  Outcome o;
  o.results = search_core::search_index(index, spool_dir, scan, query);
  o.fallback = std::move(fallback);
  o.backend = "spool";
  o.bodies_scanned = scan.scanned;
  o.truncated = scan.truncated;
  return o;
}

nlohmann::json row_json(const ipfs_index::Row& row) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = row.id;
  j["title"] = row.title;
  j["description"] = row.description;
  j["cid"] = row.cid;
  // A constant empty string, so the key is present in the output although no value is taken from
  // the row.
  j["cid_v1"] = "";
  j["witness"] = row.witness;
  j["ipfs_cid"] = row.ipfs_cid;
  j["timestamp"] = row.timestamp;
  j["size"] = row.size;
  j["uucp_path"] = row.uucp_path;
  return j;
}

std::vector<nlohmann::json> cid_search_spool(const std::string& spool_dir, std::string_view needle,
                                             std::size_t limit) {
  const std::string n = qy::text::to_lower(qy::text::trim(needle));
  std::vector<nlohmann::json> out;
  // Without this an empty needle would match each row and the answer would be the whole catalogue
  // up to the limit.
  if (n.empty()) return out;
  const auto rows = ipfs_index::rows_with_source(spool_dir);
  for (const auto& r : rows.rows) {
    // Rows arrive newest timestamp first, so stopping at the limit keeps the newest matches. The
    // test comes before the push, so a limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    if (contains(qy::text::to_lower(r.cid), n) || contains(qy::text::to_lower(r.ipfs_cid), n) ||
        contains(qy::text::to_lower(r.id), n) || contains(qy::text::to_lower(r.title), n) ||
        contains(qy::text::to_lower(r.description), n))
      out.push_back(row_json(r));
  }
  return out;
}

std::vector<nlohmann::json> ipfs_name_search_spool(const std::string& spool_dir, std::string_view name,
                                                   std::string_view cid, std::size_t limit) {
  const std::string n = qy::text::to_lower(qy::text::trim(name));
  // The CID is trimmed but not lowered, because the comparison below is exact; base58 CIDs differ
  // by letter case.
  const std::string_view want_cid = qy::text::trim(cid);
  std::vector<nlohmann::json> out;
  const auto rows = ipfs_index::rows_with_source(spool_dir);
  for (const auto& r : rows.rows) {
    if (out.size() >= limit) break;
    // Rows without an IPFS CID are left out even when neither a name nor a CID was asked for; in
    // that case the remaining rows are listed up to the limit.
    if (r.ipfs_cid.empty()) continue;
    if (!want_cid.empty() && r.ipfs_cid != want_cid) continue;
    if (!n.empty() && !contains(qy::text::to_lower(r.title), n) && !contains(qy::text::to_lower(r.description), n) &&
        !contains(qy::text::to_lower(r.id), n))
      continue;
    out.push_back(row_json(r));
  }
  return out;
}

}  // namespace quillory::search

namespace quillory::db {

namespace {

// keywords_json goes through to_jsonb so that a text[] column, a json or a
// jsonb array all arrive as one JSON text.
constexpr std::string_view kSearchSql =
    "SELECT id::text, title::text, description::text, to_jsonb(keywords_json)::text, ipfs_cid::text, "
    "cid_v0::text, cid_v1::text, witness::text, \"timestamp\"::text, size::text, tarquel_addr::text, "
    "orbifold_x::text, orbifold_y::text, orbifold_z::text, reply_to::text, root_id::text, "
    "ts_rank_cd(search_vector, plainto_tsquery('english', $1)) AS rank "
    "FROM pastes WHERE search_vector @@ plainto_tsquery('english', $1) "
    "ORDER BY rank DESC LIMIT $2::bigint";

// Collapses each run of Unicode white space to one space and drops it at both ends: "  foo \t bar
// " becomes "foo bar". The other characters are copied as their original bytes.
std::string normalize(std::string_view q) {
  std::string out;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < q.size()) {
    const std::size_t at = pos;
    const char32_t cp = qy::text::next_code_point(q, pos);
    if (qy::text::is_unicode_space(cp)) {
      gap = true;
      continue;
    }
    // The space is written only once a further character follows, which is why trailing white
    // space leaves nothing behind.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(q.substr(at, pos - at));
  }
  return out;
}

// SQL null, text that does not parse and JSON that is not an array all give an empty list.
// Elements that are not strings are skipped, so ["a",1,"b"] gives "a" and "b".
std::vector<std::string> keywords_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = qy::json::parse(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

std::expected<std::vector<search_core::SearchResult>, std::string> search_postgres(search::PgPool& pool,
                                                                                   std::string_view q,
                                                                                   std::uint64_t limit) {
  auto client = pool.get();
  if (!client) return std::unexpected(client.error());
  // The statement casts $2 to bigint, which is signed 64-bit; a larger limit would make the cast
  // fail, so it is lowered to the largest value that fits.
  const std::uint64_t capped = std::min<std::uint64_t>(limit, INT64_MAX);
  auto rows = client->query(kSearchSql, {normalize(q), std::to_string(capped)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<search_core::SearchResult> out;
  for (const auto& row : rows->rows) {
    // Columns are read by their position in kSearchSql, and 9 (size) is the highest one used. A
    // change to the order of the select list must be matched by the indexes below.
    if (row.size() < 10) continue;
    std::uint64_t size = 0;
    // A null size keeps the row and reports 0.
    if (row[9]) {
      auto n = qy::text::parse_signed<std::int64_t>(*row[9]);
      if (!n) continue;  // not an integer: the row is passed over
      size = static_cast<std::uint64_t>(*n);
    }
    search_core::SearchResult r;
    r.id = row[0].value_or("");
    r.title = row[1].value_or("");
    r.description = row[2].value_or("");
    r.keywords = keywords_of(row[3]);
    r.match_type = "postgres-fts";
    r.url = "/paste/" + r.id;
    r.timestamp = row[8].value_or("");
    r.size = size;
    r.source = "postgres";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quillory::db
