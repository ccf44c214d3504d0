/*
 * Turns a list of CIDs into pastes, taking each block from the local store and passing it to the
 * creation callback given at registration. The handler checks the account, reads the JSON body,
 * then works through the list in order, so one bad entry doesn't stop the rest. Every entry ends
 * up in either the failed or the imported array, and the answer is 200 even when all of them
 * failed.
 */
#include "server/ipfs/batch_import/batch_import.hpp"

#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/text/text.hpp"
#include "lib/json/value.hpp"
#include "server/core/login_required.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/model/bodies.hpp"

namespace quillory::handlers {

using qy::http::Request;
using qy::http::Response;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Null stands in for a missing member or a body that is no object, so an imported entry keeps all
// three keys.
ordered_json member(const json& body, const char* name) {
  if (body.is_object())
    if (auto it = body.find(name); it != body.end()) return ordered_json(*it);
  return nullptr;
}

// The text a refused creation gives: its "error" member, else its body,
// else its status line.
std::string failure_text(const Response& r, const json& body) {
  // A body that didn't parse arrives here as null and falls through to the raw text.
  if (body.is_object())
    if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
  std::string_view t = qy::text::trim(r.body);
  if (!t.empty()) return std::string(t);
  return "paste creation answered HTTP " + std::to_string(r.status);
}

}  // namespace

Response batch_import_ipfs(Request& req, const CreatePaste& create) {
  // Every import creates pastes: an identified agent only, checked before
  // any body byte is read.
  if (!ipfs_api::identified(req)) return login_required();
  auto in = qy::http::json_body<model::BatchImportRequest>(req, model::read_batch_import_request);
  if (!in) return std::move(in.error());
  ordered_json failed = ordered_json::array(), imported = ordered_json::array();
  // Repeated CIDs are not merged: each occurrence calls the road again and gets its own entry.
  for (const auto& cid : in->cids) {
    auto bytes = ipfs::ipfs_cat(cid);
    if (!bytes) {
      failed.push_back(ordered_json{{"cid", cid}, {"error", "not in local flatfs repo"}});
      continue;
    }
    model::Paste paste;
    // A paste's text must be UTF-8, so a binary block is stored with replacement characters and
    // may differ from the block's bytes.
    paste.content = qy::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    paste.title = in->title.value_or("IPFS import");
    paste.description = in->description.value_or("");
    paste.keywords = std::vector<std::string>{"ipfs-import"};
    Response made = create(paste);
    auto parsed = qy::json::parse(made.body);
    json body = parsed ? std::move(*parsed) : json(nullptr);
    // A creation that failed is a failure, whatever its body holds.
    if (made.status < 200 || made.status > 299) {
      failed.push_back(ordered_json{{"cid", cid}, {"error", failure_text(made, body)}});
      continue;
    }
    imported.push_back(
        ordered_json{{"id", member(body, "id")}, {"ipfs_cid", member(body, "ipfs_cid")}, {"url", member(body, "url")}});
  }
  // The counts are taken before the arrays are moved into the answer; a moved-from array would
  // count as 0.
  const std::size_t failed_count = failed.size(), imported_count = imported.size();
  ordered_json answer{{"failed", std::move(failed)},
                      {"failed_count", failed_count},
                      {"imported", std::move(imported)},
                      {"imported_count", imported_count}};
  return Response::json(200, answer.dump());
}

// The route's lambda owns the road, so it lives as long as the registered handler.
void register_batch_import(quillory::core::RouteSink& sink, CreatePaste create) {
  sink.add(166, "POST", "/api/batch-import-ipfs",
           [create = std::move(create)](Request& req) { return batch_import_ipfs(req, create); },
           // Fetches every CID through the chain; creates pastes, so for agents only.
           qy::http::RouteOptions{.outbound = true, .unidentified = login_required});
}

}  // namespace quillory::handlers
