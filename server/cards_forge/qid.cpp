/*
 * Turns a Wikidata id into a folder on disk, a standalone HTML page and a new paste. enrich_qid
 * drives the rest: it fetches the entity, reduces it to a QidRecord, fetches a picture, and writes
 * the record as key=value lines. The hash of those lines is the witness, which goes into both the
 * page and the metadata; the page's IPFS id is known last and is appended to the metadata. Losing
 * the picture, index.html or the IPFS copy does not stop the run, while a failed entity fetch,
 * folder or metadata write ends it with an error response.
 */
#include "server/cards_forge/qid.hpp"

#include <charconv>
#include <cstdlib>
#include <span>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "server/model/records.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

namespace {

// The logger is a local static, built on the first call, so it does not depend on the order in
// which globals are initialised.
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

constexpr const char* kUserAgent = "quillory/0.2 (enrichment)";
constexpr std::chrono::milliseconds kTimeout{20000};
// 16 << 20 is 16 MiB. fetch_qid_record shifts the value back by 20 for its error text, so a cap
// that is not a whole number of MiB would be reported rounded down.
constexpr std::uint64_t kEntityCap = 16ull << 20;
constexpr std::uint64_t kPictureCap = 32ull << 20;
constexpr const char* kOsmSite = "https://www.openstreetmap.org";
constexpr const char* kSchemaVocab = "http://schema.org/";
// First of the built-in public gateways: the link text when none is set.
constexpr const char* kFallbackGateway = "https://ipfs.io";

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return v;
}

std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string error_body(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

std::string esc(std::string_view s) { return qy::text::html_escape(s); }

// Text is valid UTF-8 exactly when the lossy conversion leaves it unchanged.
bool is_utf8(std::string_view s) { return qy::text::utf8_lossy(s) == s; }

}  // namespace

QidSites QidSites::from_env() {
  return {trim_slash(env_or("QUILLORY_WIKIDATA_API", "https://www.wikidata.org/w/api.php")),
          trim_slash(env_or("QUILLORY_WIKIDATA_SITE", "https://www.wikidata.org")),
          trim_slash(env_or("QUILLORY_COMMONS_SITE", "https://commons.wikimedia.org"))};
}

// An unset, empty or non-UTF-8 value gives the built-in folder. The variable is read on each call,
// so a change applies to the next enrichment.
std::string nft_dir() {
  const char* v = std::getenv("NFT_DIR");
  if (!v || !*v || !is_utf8(v)) return "/mnt/data1/time-2026/03-march/13/nft_enriched";
  return v;
}

// Walks claims, property, first statement, mainsnak, datavalue, value, and gives nothing as soon
// as a step is absent or has the wrong shape. Later statements are ignored, whatever their rank.
// The result may be a string or an object depending on the property, so callers check its type.
std::optional<nlohmann::json> claim_value(const nlohmann::json& entity, std::string_view property) {
  if (!entity.is_object()) return std::nullopt;
  auto claims = entity.find("claims");
  if (claims == entity.end() || !claims->is_object()) return std::nullopt;
  auto prop = claims->find(std::string(property));
  if (prop == claims->end() || !prop->is_array() || prop->empty()) return std::nullopt;
  const nlohmann::json* at = &(*prop)[0];
  for (const char* step : {"mainsnak", "datavalue", "value"}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(step);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return *at;
}

// Picks the text for "labels" or "descriptions": English, then "mul", then the first other
// language with a usable value. With just "fr" and "de" present, "de" wins. An entry without a
// string value is passed over, and "" means none was found.
std::string qid_text(const nlohmann::json& entity, std::string_view key) {
  if (!entity.is_object()) return "";
  auto map = entity.find(std::string(key));
  if (map == entity.end() || !map->is_object()) return "";
  auto value_of = [](const nlohmann::json& e) -> std::optional<std::string> {
    if (!e.is_object()) return std::nullopt;
    auto v = e.find("value");
    if (v == e.end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  for (const char* lang : {"en", "mul"}) {
    auto it = map->find(lang);
    if (it != map->end())
      if (auto v = value_of(*it)) return *v;
  }
  // nlohmann::json keeps members sorted by name: byte order of the codes.
  for (const auto& [code, e] : map->items())
    if (auto v = value_of(e)) return *v;
  return "";
}

// Reduces a Wikidata time to its date: "+1879-03-14T00:00:00Z" gives "1879-03-14". A leading minus
// for years BCE is kept.
std::string qid_time(const nlohmann::json& entity, std::string_view property) {
  auto v = claim_value(entity, property);
  if (!v || !v->is_object()) return "";
  auto t = v->find("time");
  if (t == v->end() || !t->is_string()) return "";
  std::string s = t->get<std::string>();
  // The sign and a ten-character date make 11 bytes. The cut is skipped if it would split a UTF-8
  // character, and the size test comes first so that s[11] is read just when it exists.
  if (s.size() >= 11 && (s.size() == 11 || (static_cast<unsigned char>(s[11]) & 0xC0) != 0x80))
    s.resize(11);
  std::size_t plus = 0;
  while (plus < s.size() && s[plus] == '+') ++plus;
  return s.substr(plus);
}

// Fills the record from whatever the entity offers; a missing or oddly typed claim leaves an empty
// string or unset coordinates, never an error.
QidRecord qid_record_from_entity(const nlohmann::json& entity, const std::string& qid) {
  QidRecord r;
  r.qid = qid;
  if (auto c = claim_value(entity, "P625"); c && c->is_object()) {
    auto la = c->find("latitude");
    auto lo = c->find("longitude");
    // Latitude and longitude are set together or not at all, so half a position is never stored.
    if (la != c->end() && lo != c->end() && la->is_number() && lo->is_number()) {
      r.lat = la->get<double>();
      r.lon = lo->get<double>();
    }
  }
  r.label = qid_text(entity, "labels");
  r.description = qid_text(entity, "descriptions");
  r.born = qid_time(entity, "P569");
  r.died = qid_time(entity, "P570");
  auto str_claim = [&](const char* p) {
    auto v = claim_value(entity, p);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  r.commons_category = str_claim("P373");
  r.image = str_claim("P18");
  return r;
}

std::string number_text(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "";
  return std::string(buf, res.ptr);
}

// Builds the page in memory. Record texts pass through esc, and the picture is embedded as base64,
// so the page needs no image file beside it.
std::string qid_page(const QidRecord& r, const std::string& witness, const std::optional<Picture>& picture) {
  std::string o;
  o += "<!DOCTYPE html>\n";
  o += "<html lang=\"en\" prefix=\"schema: ";
  o += kSchemaVocab;
  o += "\">\n";
  o += "<head><meta charset=\"UTF-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  o += "<title>" + esc(r.label) + "</title>";
  o += "<style>*{margin:0;padding:0;box-sizing:border-box}\nbody{font-family:system-ui,sans-serif;background:#111;"
       "color:#eee;max-width:900px;margin:0 auto;padding:20px}\nimg.hero{width:100%;max-height:500px;"
       "object-fit:contain;border-radius:8px;margin:10px 0}\nh1{color:#0ff;margin:10px 0}\ntable{width:100%;"
       "border-collapse:collapse;margin:10px 0}\ntd{padding:6px 10px;border-bottom:1px solid #333}\n"
       "td:first-child{color:#0f0;width:30%;font-weight:bold}\n.footer{text-align:center;color:#666;"
       "margin-top:20px;font-size:12px}\na{color:#0ff}</style></head>\n";
  o += "<body typeof=\"schema:CreativeWork\">\n";
  o += "<h1 property=\"schema:name\">" + esc(r.label) + "</h1>\n";
  o += "<p property=\"schema:description\">" + esc(r.description) + "</p>\n";
  if (picture) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(picture->bytes.data()),
                                        picture->bytes.size());
    o += "<img class=\"hero\" src=\"data:" + picture->media_type + ";base64," +
         qy::mf::base_encode(qy::mf::Base::base64pad, bytes) + "\" alt=\"" + esc(r.label) + "\"/>\n";
  }
  const bool coords = r.lat && r.lon;
  if (coords) {
    const double lat = *r.lat, lon = *r.lon;
    // The box runs west, south, east, north, 0.005 degrees each way from the marker: latitude
    // 48.858 and longitude 2.294 give about 2.289,48.853,2.299,48.863. The ampersands are written
    // as entities because this is an attribute value.
    o += "<iframe width=\"100%\" height=\"300\" frameborder=\"0\" src=\"";
    o += kOsmSite;
    o += "/export/embed.html?bbox=" + number_text(lon - 0.005) + "," + number_text(lat - 0.005) + "," +
         number_text(lon + 0.005) + "," + number_text(lat + 0.005) + "&amp;layer=mapnik&amp;marker=" +
         number_text(lat) + "%2C" + number_text(lon) + "\"></iframe>\n";
  }
  const QidSites sites = QidSites::from_env();
  // The cell is inserted as markup, so each caller must escape its values before passing them.
  auto row = [&](std::string_view name, const std::string& cell) {
    o += "<tr><td>";
    o += name;
    o += "</td><td>" + cell + "</td></tr>";
  };
  o += "<table>";
  row("Wikidata", "<a href=\"" + esc(sites.wikidata_site) + "/wiki/" + esc(r.qid) + "\">" + esc(r.qid) + "</a>");
  row("Born", esc(r.born));
  row("Died", esc(r.died));
  row("Coordinates", (coords ? number_text(*r.lat) : "") + ", " + (coords ? number_text(*r.lon) : ""));
  if (!r.commons_category.empty())
    row("Commons", "<a href=\"" + esc(sites.commons_site) + "/wiki/Category:" + esc(r.commons_category) + "\">" +
                       esc(r.commons_category) + "</a>");
  row("Witness", "<code>" + esc(witness) + "</code>");
  o += "</table>\n";
  o += "<div class=\"footer\">NFT Data Layer &bull; zkTLS Witnessed</div>\n</body></html>\n";
  return o;
}

// Writes the lines in a fixed order, and absent data still gets its line, such as "born=".
// enrich_qid hashes these exact bytes, so changing a key, the order or the number format changes
// the witness for the same record.
std::string qid_metadata_lines(const QidRecord& r) {
  const bool coords = r.lat && r.lon;
  std::string m;
  auto line = [&](std::string_view key, std::string_view value) {
    m += key;
    m += header_value(value);
    m += "\n";
  };
  line("name=", r.label);
  line("description=", r.description);
  line("wikidata=", r.qid);
  line("born=", r.born);
  line("died=", r.died);
  line("lat=", coords ? number_text(*r.lat) : "");
  line("lon=", coords ? number_text(*r.lon) : "");
  line("commons_category=", r.commons_category);
  line("image=", r.image);
  return m;
}

std::expected<QidRecord, std::string> fetch_qid_record(const qy::http::Client& client, const QidSites& sites,
                                                       const std::string& qid) {
  qy::http::ClientRequest req;
  req.url = sites.wikidata_api + "?action=wbgetentities&ids=" + qy::text::percent_encode(qid) +
            "&props=" + qy::text::percent_encode("labels|descriptions|claims") +
            "&languages=" + qy::text::percent_encode("en|mul") + "&format=json";
  req.timeout = kTimeout;
  // The same cap applies to the announced length and to the body as received, since a server need
  // not announce a length.
  req.max_declared_length = kEntityCap;
  req.max_body_length = kEntityCap;
  req.follow_redirects = true;
  req.max_redirects = 10;
  auto r = client.send(req);
  if (!r) {
    if (r.error().kind == qy::http::ClientErrorKind::too_large)
      return std::unexpected("wikidata: answer over " + std::to_string(kEntityCap >> 20) + " MiB");
    return std::unexpected("wikidata: " + r.error().message);
  }
  if (r->status < 200 || r->status > 299) return std::unexpected("wikidata: HTTP " + qy::http::status_line(r->status));
  auto doc = qy::json::parse(r->body);
  if (!doc) return std::unexpected("wikidata json: " + doc.error());
  const nlohmann::json* entity = nullptr;
  if (doc->is_object()) {
    auto ents = doc->find("entities");
    if (ents != doc->end() && ents->is_object()) {
      // The entity is looked up under the id that was asked for; an answer filed under another id
      // is reported as no entity.
      auto e = ents->find(qid);
      if (e != ents->end()) entity = &*e;
    }
  }
  if (!entity) return std::unexpected("wikidata: no entity for " + qid);
  // Wikidata answers an unknown id with an entry marked "missing", so finding an entry does not
  // yet prove the item exists.
  if (entity->is_object() && entity->contains("missing")) return std::unexpected("wikidata: " + qid + " does not exist");
  return qid_record_from_entity(*entity, qid);
}

// Gives nothing on each kind of failure, without a reason, because the caller goes on without a
// picture.
std::optional<Picture> fetch_commons_image(const qy::http::Client& client, const QidSites& sites,
                                           const std::string& file_name) {
  // A record without an image claim has an empty name here, and no request is sent.
  if (qy::text::trim(file_name).empty()) return std::nullopt;
  qy::http::ClientRequest req;
  req.url = sites.commons_site + "/wiki/Special:FilePath/" + qy::text::percent_encode(file_name) + "?width=640&download";
  req.timeout = kTimeout;
  req.max_declared_length = kPictureCap;
  req.max_body_length = kPictureCap;
  req.follow_redirects = true;
  req.max_redirects = 10;
  auto r = client.send(req);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  const std::string& b = r->body;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // The type is taken from the leading bytes, not from the response header: FF D8 for JPEG, 89 50
  // 4E 47 for PNG. Other content, such as an SVG or an HTML page, is dropped. The size tests guard
  // the indexing.
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xD8) return Picture{b, "image/jpeg"};
  if (b.size() >= 4 && at(0) == 0x89 && at(1) == 0x50 && at(2) == 0x4E && at(3) == 0x47) return Picture{b, "image/png"};
  return std::nullopt;
}

void info_enriched(const std::string& qid, const std::string& witness, const std::string& folder) {
  // The witness is hex: 16 bytes are 16 characters.
  std::size_t n = std::min<std::size_t>(16, witness.size());
  while (n > 0 && n < witness.size() && (static_cast<unsigned char>(witness[n]) & 0xC0) == 0x80) --n;
  logger().info("enriched {}: witness {} dir {}", qid, witness.substr(0, n), folder);
}

// Runs the steps in an order their data forces: record, witness, page, IPFS id, metadata file,
// paste. Running it again for the same id writes to the same folder and submits another paste.
qy::http::Response enrich_qid(const std::string& qid, const std::string& spool,
                              const std::optional<std::string>& agent) {
  const qy::http::Client client{kUserAgent};
  const QidSites sites = QidSites::from_env();

  auto record = fetch_qid_record(client, sites, qid);
  if (!record) {
    logger().warn("enrich {}: {}", qid, record.error());
    return qy::http::Response::json(502, error_body(record.error()));
  }
  auto picture = fetch_commons_image(client, sites, record->image);

  const std::string folder = (qy::fs::Path(nft_dir()) / qid).string();
  if (auto made = qy::fs::make_dirs(folder, 0777); !made)
    return qy::http::Response::json(500, error_body("enrichment dir " + folder + ": " + made.error()));

  if (picture) (void)qy::fs::write_atomic(folder + "/source.jpg", picture->bytes);

  std::string meta = qid_metadata_lines(*record);
  // The hash covers the lines written so far. To check a stored file, hash what stands above its
  // "witness=" line; the lines appended later are not part of it.
  const std::string witness = qy::crypto::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()));
  meta += "witness=" + witness + "\n";

  const std::string page = qid_page(*record, witness, picture);
  // A failed write is just logged, because the IPFS step below takes the page from memory, not
  // from this file.
  if (auto w = qy::fs::write_atomic(folder + "/index.html", page); !w)
    logger().warn("enrich {}: index.html: {}", qid, w.error());
  auto cid = ipfs::ipfs_add_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
  // Without an id the line is left out, not written empty. The page cannot carry this id itself,
  // as that would change the bytes it is derived from.
  if (cid) meta += "ipfs_html_cid=" + header_value(*cid) + "\n";

  const std::string meta_path = folder + "/metadata.rdfa";
  // Written after the IPFS step so the file includes the id. On failure the request ends here and
  // no paste is made, though the folder may already hold the page and picture.
  if (auto w = qy::fs::write_atomic(meta_path, meta); !w)
    return qy::http::Response::json(500, error_body("enrichment metadata " + meta_path + ": " + w.error()));

  // An item with no label is shown by its id, so the title reads like "Q42 (Q42)".
  const std::string shown = record->label.empty() ? qid : record->label;
  std::string content = "# " + shown + " (" + qid + ")\n\n" + record->description + "\n\n## Data\n" + meta;
  content += "\n## Links\n- Wikidata: " + sites.wikidata_site + "/wiki/" + qid + "\n";
  if (!record->commons_category.empty())
    content += "- Commons: " + sites.commons_site + "/wiki/Category:" + record->commons_category + "\n";
  if (cid) {
    auto gws = ipfs_node::gateways();
    const std::string gw = gws.empty() ? kFallbackGateway : gws.front();
    content += "- HTML (IPFS): " + gw + "/ipfs/" + *cid + "\n";
  }

  model::Paste paste;
  paste.content = content;
  paste.title = shown + " (" + qid + ")";
  paste.description = record->description;
  paste.keywords = std::vector<std::string>{"wikidata", qid, "enrichment"};
  info_enriched(qid, witness, folder);
  // The answer to a successful run is whatever the paste creation returns, including its own
  // errors.
  return create_paste_as(paste, spool, agent);
}

}  // namespace quillory::handlers
