/*
 * Searches a SPARQL store for a piece of text and turns its rows into hits. search_sparql drives
 * the call: it builds the query with sparql_query_for, posts it as JSON and gives a 2xx body to
 * read_sparql_answer. A failure to connect, a bad status and an error reported by the store all
 * end in the outcome's error field, with the results empty and the elapsed time still set.
 */
#include "server/federated/omnisearch_sparql.hpp"

#include <chrono>

#include "lib/http/client.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/federated/omnisearch_options.hpp"

namespace quillory::omnisearch {

std::string sparql_endpoint() { return env_string("JOLV_SPARQL_URL", kDefaultSparqlUrl); }

// The text is lower-cased because the filter compares it with LCASE of the stored fields. It lands
// inside a quoted literal, so a quote or backslash in it gets a backslash in front: a"b becomes
// a\"b, and the quote does not end the literal.
std::string sparql_query_for(std::string_view query) {
  std::string lowered = qy::text::ascii_lower(query);
  std::string e;
  e.reserve(lowered.size());
  for (char c : lowered) {
    if (c == '\\') e += "\\\\";
    else if (c == '"') e += "\\\"";
    else e += c;
  }
  const std::string ns(kVocabulary);
  // A subject needs both a path and a description to match, while cid and size are OPTIONAL so
  // that lacking them does not hide it. LIMIT 10 agrees with the cap of ten hits in
  // read_sparql_answer.
  std::string q = "SELECT ?s ?path ?description ?cid ?size WHERE { ?s <" + ns + "path> ?path . ?s <" + ns +
                  "description> ?description . OPTIONAL { ?s <" + ns + "cid> ?cid } OPTIONAL { ?s <" + ns +
                  "size> ?size } FILTER(CONTAINS(LCASE(STR(?description)), \"" + e +
                  "\") || CONTAINS(LCASE(STR(?path)), \"" + e + "\")) } LIMIT 10";
  return q;
}

namespace {

std::string text_or_empty(const nlohmann::json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// An answer that parses but has no "rows" array yields an empty list, not an error.
std::expected<std::vector<nlohmann::json>, std::string> read_sparql_answer(std::string_view body,
                                                                          std::string_view endpoint) {
  auto parsed = qy::json::parse(body);
  if (!parsed) return std::unexpected("sparql JSON: " + parsed.error());
  const nlohmann::json& answer = *parsed;
  if (answer.is_object()) {
    auto s = answer.find("success");
    // Only a boolean false counts as failure; an answer without "success", or with another type
    // there, is read on for its rows.
    if (s != answer.end() && s->is_boolean() && !s->get<bool>()) {
      auto e = answer.find("error");
      if (e != answer.end() && e->is_string()) return std::unexpected(e->get<std::string>());
      return std::unexpected(std::string("sparql returned success=false"));
    }
  }
  std::vector<std::string> columns;
  const nlohmann::json* rows = nullptr;
  if (answer.is_object()) {
    if (auto v = answer.find("variables"); v != answer.end() && v->is_array())
      for (const auto& c : *v)
        if (c.is_string()) columns.push_back(c.get<std::string>());
    if (auto r = answer.find("rows"); r != answer.end() && r->is_array()) rows = &*r;
  }
  std::vector<nlohmann::json> hits;
  if (!rows) return hits;
  for (const auto& row : *rows) {
    // Counts the hits kept, so rows dropped below for want of a title do not use up the ten.
    if (hits.size() == 10) break;
    nlohmann::json map = nlohmann::json::object();
    if (row.is_object()) {
      map = row;
    } else if (row.is_array()) {
      // Cells are paired with column names by position: columns s, path and the row ["x", "/a",
      // "z"] give s = "x" and path = "/a". Surplus cells are ignored, and a short row leaves the
      // later keys missing.
      for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) map[columns[i]] = row[i];
    }
    std::string path = text_or_empty(map, "path");
    std::optional<std::string> description;
    if (auto d = map.find("description"); d != map.end() && d->is_string() && !d->get<std::string>().empty())
      description = d->get<std::string>();
    // Stays 0 when the size is missing, negative, fractional or sent as text, so a 0 in the hit
    // does not prove an empty object.
    std::uint64_t size = 0;
    if (auto z = map.find("size"); z != map.end()) {
      if (z->is_number_unsigned()) size = z->get<std::uint64_t>();
      else if (z->is_number_integer() && z->get<std::int64_t>() >= 0) size = z->get<std::uint64_t>();
    }
    std::string title;
    // The path names the hit, else the first part of the description does; a row with neither has
    // nothing to show and is dropped.
    if (!path.empty()) title = "sparql: " + path;
    else if (description) title = truncate(*description, 90);
    else continue;
    nlohmann::json hit = nlohmann::json::object();
    hit["title"] = title;
    hit["preview"] = description ? truncate(*description, 240) : std::string();
    hit["url"] = "";
    hit["score"] = 1.0;
    hit["source"] = "sparql";
    hit["mode"] = "sparql";
    hit["subject"] = text_or_empty(map, "s");
    hit["path"] = path;
    hit["cid"] = text_or_empty(map, "cid");
    hit["size"] = size;
    hit["endpoint"] = std::string(endpoint);
    hits.push_back(std::move(hit));
  }
  // Numbered after the loop in the order of the store's rows. Every score is 1.0, so the rank is
  // what tells the hits apart.
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i]["rank"] = static_cast<std::uint64_t>(i + 1);
  return hits;
}

SparqlOutcome search_sparql(std::string_view query) {
  auto start = std::chrono::steady_clock::now();
  SparqlOutcome out;
  std::string endpoint = sparql_endpoint();
  std::string text = sparql_query_for(query);
  auto finish = [&] {
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (out.error) out.results.clear();
    return out;
  };
  std::string body;
  {
    // The writer fills body by reference; the block ends its life before body is moved into the
    // request.
    qy::json::Writer w(body);
    w.begin_object();
    w.key("query");
    w.string(text);
    w.end_object();
  }
  qy::http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto timeout = std::chrono::milliseconds(env_usize("JOLV_OMNISEARCH_SPARQL_TIMEOUT_MS", 4000));
  req.timeout = timeout;
  req.connect_timeout = timeout;
  // Both limits are set because a reply may announce its length or just keep sending: 16 MiB, or
  // 16777216 bytes, either way.
  req.max_body_length = kSparqlReplyCap;
  req.max_declared_length = kSparqlReplyCap;
  auto r = qy::http::Client().send(req);
  if (!r) {
    out.error = "sparql " + endpoint + ": " + r.error().message;
    return finish();
  }
  // The body of a failed call may hold arbitrary bytes, so it is turned into valid UTF-8 before
  // 200 units of it at most go into the error text.
  if (r->status < 200 || r->status > 299) {
    out.error = "sparql HTTP " + qy::http::status_line(r->status) + ": " +
                truncate(qy::text::utf8_lossy(r->body), 200);
    return finish();
  }
  // A 2xx status is not yet success: the store can report its own failure inside the body.
  auto hits = read_sparql_answer(r->body, endpoint);
  if (!hits) out.error = hits.error();
  else out.results = std::move(*hits);
  return finish();
}

}  // namespace quillory::omnisearch
