/*
 * Answers the search, document, CID and IPLD requests, and binds them and handlers declared
 * elsewhere to their paths. A search takes paste hits from one backend, turns to a spool scan when
 * that backend fails, then adds hits from documents, chats and git. The two database lookups use
 * the spool only when no connection can be had; a failed statement there is a 500. The IPLD
 * handlers read paste files from the spool in pieces, so size does not matter to memory. The pool,
 * tile host and sessions come from the shared route state and may be null.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http/whole_number.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/base_url.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/settings.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/search/file_view.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/search/backends.hpp"
#include "server/search/bundle.hpp"
#include "server/search/git_routes.hpp"
#include "server/search/pg_pool.hpp"
#include "server/search/query.hpp"
#include "server/search/result_chunks.hpp"
#include "server/search/results_bundle.hpp"
#include "server/search/routes.hpp"
#include "server/search/search_config.hpp"
#include "server/search/sources.hpp"
#include "server/search/surface_file.hpp"
#include "server/search/textdex.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_host.hpp"

namespace quillory::handlers {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;
using search_core::SearchResult;

namespace {

// Built on first use, so it does not depend on the order in which static objects of different
// source files are set up.
const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::handlers"};
  return l;
}

Response answer(int status, const json& body) { return Response::json(status, qy::json::dump(body)); }

// Shared by the search and the database lookups, so a missing pool reads the same in each
// "fallback" field: "postgres: no PostgreSQL pool".
std::string pool_missing() { return "no PostgreSQL pool"; }

}  // namespace

// ---- GET /api/search --------------------------------------------------------

Response api_search(Request& req, search::PgPool* pool, tile_host::TileHost* tiles) {
  const std::string& uri = req.target;
  const auto q = parse_query_param(uri, "q");
  // An empty q is refused like a missing one, before any backend or source is touched.
  if (!q || q->empty())
    return answer(400, {{"error", "Missing query parameter: q"},
                        {"usage", "curl '" + handlers::normalized_base_url(req, core::base_path()) + "/api/search?q=<query>'"}});
  auto asked = qy::http::query_whole(req, "limit");
  if (!asked) return asked.error();
  // An absent limit means 50, and numbers out of range are moved to the nearest end instead of
  // refused: 0 becomes 1 and 1000 becomes 200.
  const std::uint64_t limit = std::clamp<std::uint64_t>(asked->value_or(50), 1, 200);
  // An absent mode or scope goes to its parser as an empty string, which leaves the choice of
  // default to search_core.
  const auto mode = search_core::parse_mode(parse_query_param(uri, "mode").value_or(""));
  const auto scope = search_core::parse_scope(parse_query_param(uri, "scope").value_or(""));
  const Sources sources = Sources::parse(uri);

  if (tiles) {
    if (auto table = tiles->get(); table && table->yeb_search_library())
      log().info("YEB plugin with search predicate available; /api/search will use textdex/local; YEB dispatch pending");
  }

  const std::string spool = spool_dir();
  const search_core::SearchQuery query{*q, limit, mode, scope};
  search::Outcome outcome;
  // The backend matters only for pastes. When they are not among the sources, no backend is
  // consulted, the paste hits stay empty and the answer names "none".
  if (sources.spool_pastes) {
    switch (search::Backend::from_env().kind()) {
      case search::Backend::Textdex: {
        // Textdex, like PostgreSQL below, is given just the text and the limit; mode and scope
        // travel in the SearchQuery used by the spool scan and are passed to the other sources.
        auto hits = textdex_search::search_entries(*q, limit);
        if (hits) {
          outcome.results = std::move(*hits);
          outcome.backend = "textdex";
        } else {
          // The whole outcome is replaced, so backend, bodies_scanned and truncated all describe
          // the scan that really ran, and the reason ends up in "fallback".
          outcome = search::Outcome::spool(spool, query, "textdex: " + hits.error());
        }
        break;
      }
      case search::Backend::Postgres: {
        // A failed statement falls back like a failed connection: an empty
        // success would hide the failure.
        std::expected<std::vector<SearchResult>, std::string> hits = std::unexpected(pool_missing());
        // Without a pool, hits keeps the error it was initialised with and takes the same fallback
        // as a failed query. The inner block also ends the wait before a spool scan starts, since
        // that scan is local work.
        if (pool) {
          // Only this backend waits on an outside service.
          qy::http::OutboundWait wait;
          hits = db::search_postgres(*pool, *q, limit);
        }
        if (hits) {
          outcome.results = std::move(*hits);
          outcome.backend = "postgres";
        } else {
          outcome = search::Outcome::spool(spool, query, "postgres: " + hits.error());
        }
        break;
      }
      case search::Backend::Spool:
        // No reason is passed: the spool was chosen here, not fallen back to, so nothing is
        // reported as a fallback.
        outcome = search::Outcome::spool(spool, query, std::nullopt);
        break;
    }
  } else {
    outcome.backend = "none";
  }

  const search_config::SearchConfig config = search_config::load();
  // Hits of the other sources are kept apart from the paste hits, so that pastes come first in the
  // answer and counts["paste"] covers the backend alone.
  std::vector<SearchResult> extra;
  json counts = json::object();
  bool sources_truncated = false;
  std::uint64_t git_indexed = 0;
  // An exception from a source ends the request with a plain-text 500, and paste hits already
  // found are dropped with it.
  try {
    // The limit is applied to each source by itself, not to the sum. With limit 50 and all four
    // sources filled, the answer can hold 200 results.
    if (sources.docs) {
      auto h = search_sources::docs(config.docs, *q, mode, scope, limit, config.budgets);
      counts["doc"] = h.results.size();
      // Or-ed together, so one source that stopped early is enough to mark the whole answer as
      // truncated.
      sources_truncated |= h.truncated;
      std::move(h.results.begin(), h.results.end(), std::back_inserter(extra));
    }
    if (sources.chats) {
      auto h = search_sources::chats(config.chats, *q, mode, scope, limit, config.budgets);
      counts["chat"] = h.results.size();
      sources_truncated |= h.truncated;
      std::move(h.results.begin(), h.results.end(), std::back_inserter(extra));
    }
    if (sources.git) {
      auto h = search_sources::git(*q, mode, scope, limit, config.budgets);
      counts["git"] = h.results.size();
      sources_truncated |= h.truncated;
      git_indexed = h.files;
      std::move(h.results.begin(), h.results.end(), std::back_inserter(extra));
    }
  } catch (const std::exception& e) {
    return Response::text(500, std::string("search sources: ") + e.what());
  }
  // Set whether or not pastes were searched, so this key is there with 0 even when they were left
  // out; the other kinds have a key only when asked for.
  counts["paste"] = outcome.results.size();

  json results = json::array();
  for (const auto& r : outcome.results) results.push_back(search_core::to_json(r));
  for (const auto& r : extra) results.push_back(search_core::to_json(r));
  json kinds = json::array();
  if (sources.spool_pastes) kinds.push_back("paste");
  if (sources.docs) kinds.push_back("doc");
  if (sources.chats) kinds.push_back("chat");
  if (sources.git) kinds.push_back("git");

  json body = json::object();
  body["backend"] = outcome.backend;
  body["bodies_scanned"] = outcome.bodies_scanned;
  body["counts"] = std::move(counts);
  body["fallback"] = outcome.fallback ? json(*outcome.fallback) : json(nullptr);
  body["git_indexed"] = git_indexed;
  body["limit"] = limit;
  body["mode"] = search_core::mode_name(mode);
  body["query"] = *q;
  // Must stand before the next line, which moves the array away. It counts the results returned,
  // not all matches that exist.
  body["total"] = results.size();
  body["results"] = std::move(results);
  body["scope"] = search_core::scope_name(scope);
  body["sources"] = std::move(kinds);
  body["truncated"] = outcome.truncated || sources_truncated;
  return answer(200, body);
}

// ---- GET /api/search-doc ----------------------------------------------------

namespace {

constexpr std::string_view kDocStyle =
    "body{font-family:monospace;max-width:900px;margin:20px auto;padding:20px;background:#0a0a0a;color:#0f0}"
    "a{color:#0ff;text-decoration:none}"
    "h1{color:#0f0;border-bottom:1px solid #333}"
    "pre{background:#111;padding:15px;border:1px solid #333;overflow-x:auto;white-space:pre-wrap;word-wrap:break-word}"
    ".nav{background:#111;padding:10px;margin-bottom:20px;border:1px solid #0f0}"
    "code{font-family:monospace}"
    ".meta{color:#888;font-size:0.9em}";

// Puts the base path before every link, so the bar also works when the server is mounted below a
// prefix.
std::string doc_nav(const std::string& base) {
  static constexpr std::pair<std::string_view, std::string_view> links[] = {
      {"/", "🏠 Home"},
      {"/browse", "📚 Browse"},
      {"/runner", "🚀 Runner"},
      {"/api/search", "🔍 Search"},
      {"/search-config", "⚙️ Sources"},
      {"/tile/ipfs", "📦 IPFS"},
      {"/tile/task-attachments", "📋 Tasks"},
      {"/tile/sparql-query", "🔍 SPARQL"},
      {"/tile/ipld-query", "🔗 IPLD"},
      {"/tile/nginx-fronts", "🌐 Fronts"},
  };
  std::string out = "<div class=\"nav\">";
  for (std::size_t i = 0; i < std::size(links); ++i) {
    // The first link gets no separator, the last a newline and those between a space.
    if (i == std::size(links) - 1) out += "\n";
    else if (i > 0) out += " ";
    out += "<a href=\"" + base + std::string(links[i].first) + "\">" + std::string(links[i].second) + "</a>";
  }
  out += "</div>";
  return out;
}

}  // namespace

// Shows one file from disk, as a page or raw. The order is fixed: the path is resolved, the
// resolved path is checked against the configured roots, and only then is anything read. The path
// as the client sent it is used for display and links only.
Response api_search_doc(Request& req) {
  const std::string base = core::base_path();
  const auto path = parse_query_param(req.target, "path");
  if (!path || path->empty())
    return answer(400, {{"error", "Missing path parameter"},
                        {"usage", "curl '" + handlers::normalized_base_url(req, base) + "/api/search-doc?path=<filepath>'"}});
  const search_config::SearchConfig config = search_config::load();
  // Files may lie under a document root or a chat root; both lists are joined for a single check.
  std::vector<std::string> roots = config.docs;
  roots.insert(roots.end(), config.chats.begin(), config.chats.end());
  // The file read is the resolved path that was checked, so a link swapped
  // in after the check cannot lead outside the roots.
  std::error_code ec;
  // Resolves links and ".." and fails when the file does not exist, so a missing file gets the
  // same 403 as one outside the roots and the answer does not tell them apart.
  const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(*path), ec);
  if (ec || !search_config::under_roots(real.string(), roots))
    return answer(403, {{"configure", base + "/search-config"},
                        {"error", "not under a configured search root"},
                        {"path", *path}});
  const std::filesystem::path p(*path);
  // Taken from the path as asked, so a file reached through a link shows the link's name. A path
  // that ends in "/" has an empty file name and becomes "doc".
  std::string name = p.filename().string();
  if (name.empty() || !qy::text::is_valid_utf8(name)) name = "doc";
  // The raw file comes from disk as it is; only the page reads it, and only
  // up to the view bound.
  if (file_view::wants_raw(req)) return file_view::raw_file(real.string(), req, name);
  auto view = file_view::read_for_view(real.string());
  using Kind = file_view::ViewRead::Kind;
  // Reached when the file vanished after the check, could not be read as text, or is otherwise
  // reported in these two kinds. A file that is too large is no error and goes on to the page.
  if (view.kind == Kind::missing || view.kind == Kind::not_text)
    return answer(404, {{"error", "Cannot read file: " + view.error}, {"path", *path}});
  std::string ext = "txt";
  // The last dot decides: "a.tar.gz" gives "gz", while ".profile", whose only dot is at 0, stays
  // "txt".
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) ext = name.substr(dot + 1);

  std::string page;
  // An estimate that spares most regrowth: the text and some room for the frame. Escaping can make
  // the text longer, and the string then grows as usual.
  page.reserve(view.text.size() + 2048);
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>";
  page += qy::text::html_escape(name);
  page += " — Jolv Pastebin</title>\n<style>";
  page += kDocStyle;
  page += "</style>\n</head>\n<body>\n";
  page += doc_nav(base);
  page += "\n<h1>📄 " + qy::text::html_escape(name) + "</h1>\n";
  page += "<p class=\"meta\">📁 " + qy::text::html_escape(*path) + " <span style=\"float:right\">" +
          qy::text::html_escape(ext) + "</span></p>\n<hr>\n";
  // The page is still sent with 200, but with the size and a link to the same path with raw=1 in
  // place of the text. The path is percent-encoded there because it stands inside a query.
  if (view.kind == Kind::too_large) {
    page += file_view::too_large_html(view.size, base + "/api/search-doc?path=" + qy::text::percent_encode(*path) + "&raw=1");
  } else {
    page += "<pre><code>";
    page += qy::text::html_escape(view.text);
    page += "</code></pre>\n";
  }
  page += "</body>\n</html>\n";
  return Response::html(200, std::move(page));
}

// ---- GET /api/cid-search and /api/search/ipfs ----------------------------------

namespace {

// The column order is a contract with pg_row_json, which reads by position: index 3 is cid_v0,
// index 8 size, index 9 uucp_path. Everything is cast to text so that one row type serves all, and
// the trailing space lets a WHERE clause follow.
constexpr std::string_view kRowColumns =
    "SELECT id::text, title::text, description::text, cid_v0::text, cid_v1::text, witness::text, "
    "ipfs_cid::text, \"timestamp\"::text, size::text, uucp_path::text FROM pastes ";

// A result object of one database row; nothing for a row whose size is not
// an integer.
std::optional<json> pg_row_json(const std::vector<std::optional<std::string>>& row) {
  if (row.size() < 10) return std::nullopt;
  std::int64_t size = 0;
  // A NULL size counts as 0 and keeps the row; only text that fails to parse as an integer drops
  // it. The other columns turn NULL into an empty string.
  if (row[8]) {
    auto n = qy::text::parse_signed<std::int64_t>(*row[8]);
    if (!n) return std::nullopt;
    size = *n;
  }
  json j = json::object();
  j["id"] = row[0].value_or("");
  j["title"] = row[1].value_or("");
  j["description"] = row[2].value_or("");
  j["cid"] = row[3].value_or("");
  j["cid_v1"] = row[4].value_or("");
  j["witness"] = row[5].value_or("");
  j["ipfs_cid"] = row[6].value_or("");
  j["timestamp"] = row[7].value_or("");
  j["size"] = size;
  j["uucp_path"] = row[9].value_or("");
  return j;
}

// The values travel as parameters beside the statement and are never joined into it, so callers
// build sql from fixed text alone.
std::expected<json, std::string> run_rows(search::PgPool::Client& client, const std::string& sql,
                                          const std::vector<std::optional<std::string>>& params) {
  auto rows = client.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  json out = json::array();
  // Rows that pg_row_json rejects are skipped without an error, so the reported count can be lower
  // than the number of rows the database returned.
  for (const auto& r : rows->rows)
    if (auto j = pg_row_json(r)) out.push_back(std::move(*j));
  return out;
}

// Gives a missing pool and a failed connection the same error type, so both callers need only one
// fallback branch.
std::expected<search::PgPool::Client, std::string> connect(search::PgPool* pool) {
  if (!pool) return std::unexpected(pool_missing());
  return pool->get();
}

}  // namespace

Response cid_search(Request& req, search::PgPool* pool) {
  const std::string term = raw_term(req.query);
  // An empty term is a normal, empty answer and needs no connection.
  if (term.empty()) return answer(200, {{"count", 0}, {"query", ""}, {"results", json::array()}});
  auto client = connect(pool);
  if (!client) {
    json results = json::array();
    for (auto& r : search::cid_search_spool(spool_dir(), term, 100)) results.push_back(std::move(r));
    // The elements of a brace list are evaluated from left to right, so the count is read before
    // the array is moved into the last one.
    return answer(200, {{"backend", "spool"},
                        {"count", results.size()},
                        {"fallback", "postgres: " + client.error()},
                        {"query", term},
                        {"results", std::move(results)}});
  }
  // The term may stand anywhere in a column: "Qm12" becomes "%Qm12%". Both parameters carry this
  // same pattern, $1 for the CID columns and $2 for title and description, and ILIKE ignores case.
  const std::string pattern = "%" + term + "%";
  auto results = run_rows(*client, std::string(kRowColumns) +
                                       "WHERE cid_v0 ILIKE $1 OR cid_v1 ILIKE $1 OR ipfs_cid ILIKE $1 "
                                       "OR title ILIKE $2 OR description ILIKE $2 "
                                       "ORDER BY \"timestamp\" DESC LIMIT 100",
                          {pattern, pattern});
  // Once a connection exists, a failed statement is reported as 500. Only the lack of a connection
  // leads to the spool, unlike in api_search.
  if (!results) return answer(500, {{"error", results.error()}});
  // Taken before the array is moved into the answer.
  const std::size_t n = results->size();
  return answer(200, {{"backend", "postgres"}, {"count", n}, {"query", term}, {"results", std::move(*results)}});
}

Response search_ipfs_by_name(Request& req, search::PgPool* pool) {
  const std::string term = raw_term(req.query);
  const IpfsNameParams p = ipfs_name_params(req.query);
  // Either parameter is enough; with neither, the answer is a 200 with a hint and no results.
  if (p.name.empty() && p.cid.empty())
    return answer(200, {{"count", 0},
                        {"message", "Please provide either 'name' or 'cid' parameter (or both)"},
                        {"query", term},
                        {"results", json::array()}});
  auto client = connect(pool);
  if (!client) {
    json results = json::array();
    for (auto& r : search::ipfs_name_search_spool(spool_dir(), p.name, p.cid, 100)) results.push_back(std::move(r));
    return answer(200, {{"backend", "spool"},
                        {"count", results.size()},
                        {"fallback", "postgres: " + client.error()},
                        {"query", term},
                        {"results", std::move(results)}});
  }
  // The clause and its parameters are chosen together, and the $ numbers must match their
  // positions. Name "cat" with CID "X" gives $1 = "%cat%" and $2 = "X". The name matches part of a
  // title or description, the CID must be equal, and a name alone also requires that the row has
  // an IPFS CID.
  std::string where;
  std::vector<std::optional<std::string>> params;
  if (!p.name.empty() && !p.cid.empty()) {
    where = "WHERE (title ILIKE $1 OR description ILIKE $1) AND ipfs_cid = $2 ";
    params = {"%" + p.name + "%", p.cid};
  } else if (!p.name.empty()) {
    where = "WHERE (title ILIKE $1 OR description ILIKE $1) AND ipfs_cid IS NOT NULL AND ipfs_cid <> '' ";
    params = {"%" + p.name + "%"};
  } else {
    where = "WHERE ipfs_cid = $1 ";
    params = {p.cid};
  }
  // Each clause above ends in a space, which keeps ORDER BY apart from it.
  auto results = run_rows(*client, std::string(kRowColumns) + where + "ORDER BY \"timestamp\" DESC LIMIT 100", params);
  if (!results) return answer(500, {{"error", results.error()}});
  const std::size_t n = results->size();
  return answer(200, {{"backend", "postgres"},
                      {"cid", p.cid},
                      {"count", n},
                      {"name", p.name},
                      {"query", term},
                      {"results", std::move(*results)}});
}

// ---- GET /api/ipld/cid/{cid} and /api/ipld/resolve/{cid} -------------------------

namespace {

constexpr std::size_t kPreviewBytes = 500;
// No CID is this long: a longer word is not one, and is not kept.
constexpr std::size_t kLongestCidWord = 4096;

// The paste file a piece at a time (1 MiB, cut at a character boundary),
// each handed to piece() in order, so that no route here holds a large paste
// whole; its size, or nothing when it is missing, unreadable or not UTF-8,
// or the client left.
std::optional<std::uint64_t> each_text_piece(const std::string& path,
                                             const std::function<void(std::string_view)>& piece,
                                             const std::function<bool()>& gone) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every way out, including an exception thrown by piece().
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  // Directories and other things that are not regular files count as missing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string buf;
  std::size_t carry = 0;  // bytes of a character cut by the last block's end
  std::uint64_t size = 0;
  for (;;) {
    if (gone && gone()) return std::nullopt;
    // The first carry bytes are the cut character from the last round and the new block is read in
    // behind them. After EINTR the same size is set again and those bytes are still in place.
    buf.resize(carry + (1u << 20));
    const ssize_t n = ::read(fd, buf.data() + carry, buf.size() - carry);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    buf.resize(carry + static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
    // Say a block ends after two bytes of a three-byte character: those two are left out, carry
    // becomes 2, and the next block completes them. At the end of the file nothing can follow, so
    // all that is left must be valid, and a character cut there makes the paste unreadable.
    const std::size_t whole = n == 0 ? buf.size() : qy::text::utf8_whole_length(buf);
    const std::string_view text = std::string_view(buf).substr(0, whole);
    if (!qy::text::is_valid_utf8(text)) return std::nullopt;
    // Called before the rest of the file has been checked, so a caller must throw away what it
    // gathered when the result is nothing. The last call may pass an empty piece, as it does for
    // an empty file.
    piece(text);
    if (n == 0) return size;
    carry = buf.size() - whole;
    // A UTF-8 character has at most four bytes, so an unfinished one leaves at most three; more is
    // not a cut character.
    if (carry > 3) return std::nullopt;
    buf.erase(0, whole);
  }
}

}  // namespace

Response ipld_cid(Request& req) {
  const std::string cid(req.param("cid").value_or(""));
  const std::string spool = spool_dir();
  // A CID holding "/" names no paste; every id must pass the id check
  // before it builds a path.
  const std::string id = cid.find('/') == std::string::npos ? resolve_cid_alias(spool, cid) : std::string();
  // The preview is cut at or before 500 bytes, at a character boundary: a
  // few bytes past them show where the character there ends.
  std::string head;
  // 504 bytes are kept. A three-byte character at 498 to 500 is then seen whole, and cut_bytes can
  // end the preview at 498; with exactly 500 kept it would look like a broken end.
  constexpr std::size_t kKept = kPreviewBytes + 4;
  auto size = model::valid_paste_id(id)
                  ? each_text_piece(spool + "/" + id + ".txt",
                                    [&](std::string_view t) {
                                      // Later pieces add nothing to the head, but the file is read
                                      // to its end all the same, for the full length and the UTF-8
                                      // check.
                                      if (head.size() < kKept) head.append(t.substr(0, kKept - head.size()));
                                    },
                                    [&req] { return req.peer_gone(); })
                  : std::nullopt;
  // Has to come before the next check: a client that left also yields no size and would otherwise
  // be answered as "not found".
  if (req.peer_gone()) return core::client_gone();
  if (!size) return answer(200, {{"cid", cid}, {"found", false}});
  return answer(200, {{"cid", cid},
                      {"content", std::string(qy::text::cut_bytes(head, kPreviewBytes))},
                      {"content_length", *size},
                      {"paste_id", id}});
}

Response ipld_resolve(Request& req) {
  const std::string start(req.param("cid").value_or(""));
  json chain = json::array();
  std::string current = start;
  // At most ten entries, which also ends a ring of pastes that name each other.
  for (int step = 0; step < 10; ++step) {
    // Added before it is resolved, so the chain holds at least the starting CID, and "resolved"
    // below counts the start too.
    chain.push_back(current);
    if (current.find('/') != std::string::npos) break;
    const std::string spool = spool_dir();
    const std::string id = resolve_cid_alias(spool, current);
    // A word that resolves to itself has no paste behind it under another name, so the chain ends
    // with it.
    if (id == current || !model::valid_paste_id(id)) break;
    // The first word (cut at Unicode white space) that starts like a CID,
    // found as the pieces go by; the file must still read whole as UTF-8.
    std::optional<std::string> next;
    // Kept outside the callback because a word can begin in one piece and end in the next.
    std::string word;
    bool candidate = true;  // the word so far may still be the one
    // Ends a word: the first that fits is stored, and the state is made ready for the next word
    // either way.
    auto take = [&] {
      if (!next && candidate && !word.empty() && (word.starts_with("bafk") || word.starts_with("Qm")))
        next = word;
      word.clear();
      candidate = true;
    };
    auto read = each_text_piece(
        spool + "/" + id + ".txt",
        [&](std::string_view t) {
          // The current word's part in this piece starts at from; pos runs ahead one character at
          // a time.
          std::size_t pos = 0, from = 0;
          auto keep = [&](std::size_t end) {
            if (next || !candidate) return;
            word.append(t.substr(from, end - from));
            // Four bytes are enough to decide. "hello" is dropped and the rest of that word
            // ignored until white space resets candidate, while "ba" at the end of a piece is
            // kept, since "fk" may follow in the next.
            if (word.size() > kLongestCidWord || (word.size() >= 4 && !word.starts_with("bafk") && !word.starts_with("Qm")))
              candidate = false, word.clear();
          };
          while (pos < t.size() && !next) {
            // next_code_point moves pos past the character, so its start is saved first; the word
            // then ends before the space and the next begins after it.
            const std::size_t at = pos;
            if (qy::text::is_unicode_space(qy::text::next_code_point(t, pos))) {
              keep(at);
              take();
              from = pos;
            }
          }
          // The piece may stop inside a word, so its tail is saved without ending the word.
          if (!next) keep(t.size());
        },
        [&req] { return req.peer_gone(); });
    if (req.peer_gone()) return core::client_gone();
    if (!read) break;
    // The last word of the file has no white space after it, so it is ended here.
    if (!next) take();
    if (!next) break;
    current = std::move(*next);
  }
  const std::size_t n = chain.size();
  return answer(200, {{"chain", std::move(chain)}, {"resolved", n}, {"start_cid", start}});
}

// ---- POST /api/blackboards/tasks ----------------------------------------------

Response blackboard_tasks(Request& req) {
  // The body is parsed although nothing uses it, so malformed input gets its own error and only a
  // well-formed request reaches the 501.
  auto body = qy::http::json_body<json>(req, qy::json::parse);
  if (!body) return std::move(body.error());
  // There is no task store behind this route: say so rather than claim a
  // task was created.
  return answer(501, {{"error", "Task not created: this server keeps no blackboard task store"},
                      {"status", "error"}});
}

// ---- route rows ---------------------------------------------------------------

void register_search_routes(core::RouteSink& sink) {
  // Each handler captures this handle and takes the raw pointers from it when a request arrives,
  // not when the routes are set up.
  auto state = sink.state_handle();
  sink.add(61, "POST", "/api/blackboards/tasks", blackboard_tasks);
  sink.add(81, "GET", "/surface/file", surface_file);
  // Carries no outbound option, unlike the two database lookups: api_search marks its wait itself,
  // and only around the PostgreSQL query.
  sink.add(132, "GET", "/api/search",
           [state](Request& req) { return api_search(req, state->pg_pool.get(), state->tile_host.get()); });
  // Writes are for identified agents, refused before the body is read.
  constexpr qy::http::RouteOptions kForAgents{.unidentified = handlers::login_required};
  sink.add(138, "POST", "/api/search-results-bundle",
           [state](Request& req) { return api_search_results_bundle(req, state->sessions.get()); }, kForAgents);
  sink.add(139, "POST", "/api/search-results-chunks",
           [state](Request& req) { return api_search_results_chunks(req, state->sessions.get()); }, kForAgents);
  sink.add(140, "GET", "/api/search-doc", api_search_doc);
  sink.add(141, "GET", "/api/search-config", search_config_get);
  sink.add(142, "POST", "/api/search-config",
           [state](Request& req) { return search_config::api_post(req, state->sessions.get()); }, kForAgents);
  sink.add(143, "GET", "/search-config", search_config_page);
  sink.add(145, "POST", "/api/bundle", [state](Request& req) { return api_bundle(req, state->sessions.get()); },
           kForAgents);
  sink.add(167, "GET", "/git-browse", git_browse);
  sink.add(168, "GET", "/git-browse/{mount_id}", git_browse_mount);
  // The path pattern also matches slashes, so a file in nested directories arrives as one
  // parameter.
  sink.add(169, "GET", "/git-view/{mount_id}/{path:.*}", git_view_file);
  sink.add(170, "GET", "/api/git-search", api_git_search);
  sink.add(171, "GET", "/api/git-index", api_git_index);
  // The agent is checked here because api_git_reindex receives no sessions; the other guarded
  // handlers are passed them. With no session store, every request is refused.
  sink.add(172, "POST", "/api/git-reindex", [state](Request& req) {
    if (!state->sessions || !handlers::current_agent(req, *state->sessions)) return handlers::login_required();
    return api_git_reindex(req);
  }, kForAgents);
  // Both wait on PostgreSQL first.
  sink.add(194, "GET", "/api/cid-search", [state](Request& req) { return cid_search(req, state->pg_pool.get()); },
           {.outbound = true});
  sink.add(195, "GET", "/api/search/ipfs",
           [state](Request& req) { return search_ipfs_by_name(req, state->pg_pool.get()); }, {.outbound = true});
  sink.add(196, "GET", "/api/ipld/cid/{cid}", ipld_cid);
  sink.add(197, "GET", "/api/ipld/resolve/{cid}", ipld_resolve);
}

}  // namespace quillory::handlers
