// Collectibles from Wikidata items: a paste that is only a QID ("Q42") is
// turned into a folder under nft_dir() (the picture, a standalone page and
// a witnessed metadata file), a block-store entry for the page and a
// Markdown paste describing the item.
//
// The outside services are reached through lib/http's client with a
// deadline and a reply cap; the caller (the paste intake's hand-off) holds
// the outbound-wait slot. Stateless: settings are read on every call; safe
// from any thread (two enrichments of one item race file by file, the last
// whole write wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/http/response.hpp"

namespace quillory::handlers {

struct QidRecord {
  std::optional<double> lat;
  std::optional<double> lon;
  std::string qid;
  std::string label;
  std::string description;
  std::string born;
  std::string died;
  std::string commons_category;
  std::string image;
};

struct Picture {
  std::string bytes;
  std::string media_type;  // "image/jpeg" or "image/png"
};

// The outside addresses, each from its setting or the public site.
struct QidSites {
  std::string wikidata_api;   // QUILLORY_WIKIDATA_API
  std::string wikidata_site;  // QUILLORY_WIKIDATA_SITE
  std::string commons_site;   // QUILLORY_COMMONS_SITE
  static QidSites from_env();
};

// The collectible root: NFT_DIR, or the built-in folder when it is unset,
// empty or not valid UTF-8.
std::string nft_dir();

std::optional<nlohmann::json> claim_value(const nlohmann::json& entity, std::string_view property);
std::string qid_text(const nlohmann::json& entity, std::string_view key);
std::string qid_time(const nlohmann::json& entity, std::string_view property);
QidRecord qid_record_from_entity(const nlohmann::json& entity, const std::string& qid);

// Shortest text that reads back to the same double, never with an exponent.
std::string number_text(double v);

std::string qid_page(const QidRecord& record, const std::string& witness,
                     const std::optional<Picture>& picture);

// The nine lines "name=" to "image=", each value made one line.
std::string qid_metadata_lines(const QidRecord& record);

std::expected<QidRecord, std::string> fetch_qid_record(const qy::http::Client& client,
                                                       const QidSites& sites, const std::string& qid);
std::optional<Picture> fetch_commons_image(const qy::http::Client& client, const QidSites& sites,
                                           const std::string& file_name);

void info_enriched(const std::string& qid, const std::string& witness, const std::string& folder);

// The whole enrichment; answers what storing the enriched paste answers,
// or the error of the step that failed.
qy::http::Response enrich_qid(const std::string& qid, const std::string& spool,
                              const std::optional<std::string>& agent);

}  // namespace quillory::handlers
