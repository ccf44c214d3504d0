/*
 * Answers the HTTP requests about CIDs that pastes in the spool refer to, as HTML pages or as
 * JSON. A handler reads its parameters, asks the collection, scan, index or integrity code for a
 * result over the current spool directory, and shapes that into a response; it holds no state of
 * its own between requests. The saved scan used by the page and by its JSON counterpart comes from
 * load_scan_cached, and both have to cope with a null snapshot. register_cid_routes ties the
 * handlers to their paths and also installs the references box of the paste page.
 */
#include "server/cids/routes/routes.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/archives/ipfs_gateway.hpp"
#include "server/cids/collection.hpp"
#include "server/cids/pages.hpp"
#include "server/cids/refs.hpp"
#include "server/cids/routes/ipfs_index.hpp"
#include "server/cids/routes/scan_page.hpp"
#include "server/cids/scan.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/settings.hpp"
#include "server/intake/identity.hpp"
#include "server/model/bodies.hpp"
#include "server/model/spool.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/search/query.hpp"

namespace quillory::handlers {

namespace {

using qy::http::Request;
using qy::http::Response;
using json = nlohmann::json;

Response json_answer(int status, const json& v) { return Response::json(status, qy::json::dump(v)); }

// Turns an absent value into a JSON null, so the key stays in the answer and clients see the same
// fields for each reference.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json ref_generic(const cid_collection::Ref& r) {
  return json{{"cid", r.cid}, {"paste_id", opt(r.paste_id)}, {"title", opt(r.title)}, {"available", r.available}};
}

// Here unlinked is the list of CIDs itself, while the HTML page shows its size as a count and
// lists the CIDs separately.
json report_generic(const cid_collection::ScanReport& r) {
  return json{{"pastes", r.pastes},           {"pastes_with_refs", r.pastes_with_refs},
              {"refs", r.refs},               {"unique_cids", r.unique_cids},
              {"linked", r.linked},           {"available", r.available},
              {"unlinked", r.unlinked},       {"unreadable", r.unreadable}};
}

// Lowers only the haystack. The needle must be lowercase already, or a capital letter in it could
// not match.
bool contains_lower(std::string_view hay, const std::string& needle) {
  return qy::text::to_lower(hay).find(needle) != std::string::npos;
}

}  // namespace

// The scan function is a parameter, so a test can pass one that throws or sleeps. When a scan is
// already going on, shared_scan lets the caller wait for that report, and this caller's run is not
// invoked.
Response api_spool_integrity_with(const std::function<spool_integrity::Report(const std::string&)>& run) {
  try {
    return Response::json(200, spool_integrity::report_json(spool_integrity::shared_scan(spool_dir(), run)));
  } catch (const std::exception& e) {
    return Response::text(500, std::string("scan failed: ") + e.what());
  } catch (...) {
    // Takes throws that do not derive from std::exception, which carry no what() to report.
    return Response::text(500, "scan failed: unknown error");
  }
}

Response api_spool_integrity(Request&) {
  return api_spool_integrity_with([](const std::string& spool) { return spool_integrity::scan(spool); });
}

Response cids_page(Request& req) {
  const std::string spool = spool_dir();
  // snap keeps the snapshot alive for the whole render, since render_scan_page gets only a raw
  // pointer. That pointer may be null, and the page then explains how to run a scan.
  const auto snap = cid_collection::load_scan_cached(spool);
  return Response::html(200, cid_collection::render_scan_page(spool, snap.get(), core::base_path(),
                                                               cid_scan_query(req), cid_scan_filter(req)));
}

Response ipfs_page(Request& req) {
  const auto params = ipfs_index_params(req);
  // The offset is fixed at 0, so this page shows the first params.limit matches; further ones are
  // reached through /api/ipfs-index.
  const auto page = ipfs_index::load_page(spool_dir(), params.q, 0, params.limit);
  return Response::html(200, view::render_ipfs_index(ipfs_index::report_of(page), core::base_path(), params.q));
}

Response api_cid_refs(Request& req) {
  const std::string id(req.param("id").value_or(""));
  auto res = cid_collection::resolve(spool_dir(), id, [&req] { return req.peer_gone(); });
  // Tested before res, so that an empty result after the client has left is not taken for an
  // unknown id and answered with 404.
  if (req.peer_gone()) return core::client_gone();
  // The id comes from the URL and may hold bytes that are not UTF-8, which JSON text cannot carry,
  // so they are replaced first.
  if (!res) return json_answer(404, json{{"error", "no paste or CID in spool: " + qy::text::utf8_lossy(id)}});
  json refs = json::array();
  for (const auto& r : res->refs) {
    json o = ref_generic(r);
    o["url"] = r.paste_id ? json("/paste/" + *r.paste_id) : json(nullptr);
    refs.push_back(std::move(o));
  }
  // count reads res->refs and not the JSON array of the same name, which is moved from further
  // down in this same list.
  json body{{"paste_id", res->paste_id},
            {"ipfs_cid", opt(res->ipfs_cid)},
            {"count", res->refs.size()},
            {"linked", res->linked},
            {"available", res->available},
            {"refs", std::move(refs)}};
  // Said only where the list stops short: the answer is otherwise as it was.
  if (res->truncated) body["truncated"] = true;
  return json_answer(200, body);
}

Response api_cid_scan(Request& req) {
  const std::string spool = spool_dir();
  const std::string needle = qy::text::to_lower(cid_scan_query(req));
  const auto snap = cid_collection::load_scan_cached(spool);
  // The API answers 404 without a saved scan, whereas /cids answers 200 with instructions.
  if (!snap) return json_answer(404, json{{"error", "no scan for " + spool + ": run `quillory cids scan`"}});
  json rows = json::array();
  for (const auto& row : snap->rows) {
    // Pastes without references are left out, so the pastes number at the end counts the returned
    // rows; the scan's own total is in report.
    if (row.refs.empty()) continue;
    // The query picks whole rows: a hit on the paste's id or on one reference keeps the row with
    // all its references. The /cids page filters reference by reference instead. If p1 refers to A
    // and B and the query matches only A, this answer lists both, the page only A.
    if (!needle.empty() && !contains_lower(row.paste_id, needle)) {
      bool hit = false;
      for (const auto& r : row.refs)
        if (contains_lower(r.cid, needle) || (r.paste_id && contains_lower(*r.paste_id, needle)) ||
            (r.title && contains_lower(*r.title, needle))) {
          hit = true;
          break;
        }
      if (!hit) continue;
    }
    json refs = json::array();
    for (const auto& r : row.refs) refs.push_back(ref_generic(r));
    rows.push_back(json{{"paste_id", row.paste_id}, {"refs", std::move(refs)}});
  }
  // Taken first because rows is moved into the answer before the pastes entry is built; read
  // there, the size would be 0.
  const std::size_t n = rows.size();
  return json_answer(200, json{{"generated", snap->generated},
                               {"spool", snap->spool},
                               {"rows_path", snap->rows_path},
                               {"report", report_generic(snap->report)},
                               {"rows", std::move(rows)},
                               {"pastes", n}});
}

Response api_ipfs_index(Request& req) {
  const auto params = ipfs_index_params(req);
  const auto page = ipfs_index::load_page(spool_dir(), params.q, params.offset, params.limit);
  json results = json::array();
  for (const auto& p : page.posts)
    results.push_back(json{{"id", p.id},
                           {"title", p.title},
                           {"ipfs_cid", p.ipfs_cid},
                           {"cid", p.cid},
                           {"timestamp", p.timestamp},
                           {"size", p.size},
                           {"available", p.available},
                           {"block_bytes", p.block_bytes ? json(*p.block_bytes) : json(nullptr)},
                           {"url", core::base_path() + "/paste/" + p.id}});
  // Read before results is moved away. It is the length of this page, while matched counts the
  // hits before paging. The offset in the answer is the page's own, which load_page lowers to the
  // number of matches: asking for 7 with 2 matches answers 2.
  const std::size_t count = results.size();
  return json_answer(200, json{{"query", params.q},
                               {"source", page.source},
                               {"scanned", page.scanned},
                               {"matched", page.matched},
                               {"available", page.available},
                               {"offset", page.offset},
                               {"limit", params.limit},
                               {"count", count},
                               {"results", std::move(results)}});
}

// The checks run in a fixed order: identity, body, number of CIDs. An unidentified caller is
// therefore refused before the body is parsed, and too long a list before anything is looked up or
// stored.
Response api_cid_collection(Request& req, accounts::Sessions* sessions,
                            const cid_collection::StorePaste& store) {
  // A collection is a paste: only an identified agent stores one.
  std::optional<std::string> agent;
  // A null sessions leaves agent empty and so ends in the login answer. The route's own refusal
  // does not make this check redundant, since the handler can be called directly.
  if (sessions) agent = current_agent(req, *sessions);
  if (!agent) return login_required();
  auto in = qy::http::json_body<model::BatchImportRequest>(req, model::read_batch_import_request);
  if (!in) return std::move(in.error());
  // The limit itself is allowed: 10000 CIDs pass, 10001 are refused.
  if (in->cids.size() > kMaxCollectionCids)
    return json_answer(400, json{{"error", "too many CIDs: " + std::to_string(in->cids.size()) + " (at most " +
                                               std::to_string(kMaxCollectionCids) + ")"}});
  // Moves in->cids away, so the size check has to come before this call.
  auto made = cid_collection::create_collection(spool_dir(), std::move(in->cids), in->title, in->description, store);
  if (!made) return json_answer(400, json{{"error", made.error()}});
  return json_answer(200, json{{"id", made->id},
                               {"url", made->url},
                               {"ipfs_cid", opt(made->ipfs_cid)},
                               {"cids", made->cids},
                               {"refs", "/api/cid/refs/" + made->id}});
}

std::string cid_refs_box(const std::string& spool, std::string_view name, std::string_view base) {
  // The catalogue handle lives only until this statement ends, so res must own the text that
  // render_refs reads on the next line.
  auto res = cid_collection::resolve_in(spool, *cid_collection::shared_catalogue(spool), name);
  return res ? cid_collection::render_refs(*res, base) : std::string();
}

void register_cid_routes(core::RouteSink& sink) {
  // The paste page's references box: one look-up map per index snapshot,
  // shared by every view.
  install_cid_refs([](const std::string& spool, const std::vector<const model::PasteIndex*>&, std::string_view name,
                      std::string_view base) { return cid_refs_box(spool, name, base); });
  // The lambda below captures this handle by value because the sink may be gone by the time a
  // request arrives. sessions is looked up on each request.
  auto state = sink.state_handle();
  sink.add(64, "GET", "/ipfs", ipfs_page);
  sink.add(65, "GET", "/api/ipfs-index", api_ipfs_index);
  sink.add(66, "GET", "/api/cid/refs/{id}", api_cid_refs);
  sink.add(67, "POST", "/api/cid/collection", [state](Request& req) {
    return api_cid_collection(req, state->sessions.get(), cid_collection::default_store());
  }, {.unidentified = login_required});  // before the body is read
  sink.add(74, "GET", "/cids", cids_page);
  sink.add(75, "GET", "/api/cid/scan", api_cid_scan);
  // A scan may take its whole 20 s budget: it waits on the outbound pool, not
  // on a request worker.
  sink.add(163, "GET", "/api/spool-integrity", api_spool_integrity, {.outbound = true});
}

}  // namespace quillory::handlers
