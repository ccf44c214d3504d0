/*
 * Turns a list of CIDs into one stored paste and reports what the storing answered.
 * create_collection runs the whole path: unique_cids filters the list, collection_text lays out
 * the body, the StorePaste callable stores it, and its JSON answer is read back into a
 * CollectionCreated. A failing step returns early with its own error text, so nothing reaches the
 * store unless the list is valid and not empty.
 */
#include "server/cids/collection.hpp"

#include <fmt/format.h>

#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "server/cids/scan.hpp"
#include "server/intake/create_paste.hpp"

namespace quillory::cid_collection {

namespace {
const qy::json::Record<CollectionCreated>& created_rec() {
  static const qy::json::Record<CollectionCreated> r{"CollectionCreated",
                                                     {
                                                         qy::json::required("id", &CollectionCreated::id),
                                                         qy::json::required("url", &CollectionCreated::url),
                                                         qy::json::optional("ipfs_cid", &CollectionCreated::ipfs_cid),
                                                         qy::json::required("cids", &CollectionCreated::cids),
                                                     }};
  return r;
}
}  // namespace

std::string collection_created_json(const CollectionCreated& c) { return created_rec().write_pretty(c); }

std::string collection_text(const std::vector<std::string>& cids, const std::string& title,
                            const std::string& generated) {
  std::string out = fmt::format("CID collection: {}\nGenerated: {}\nPaste refs: {}\n\n", title, generated, cids.size());
  for (const auto& c : cids) {
    out += c;
    out += '\n';
  }
  return out;
}

StorePaste default_store() {
  return [](const model::Paste& p, const std::string& spool) { return handlers::create_paste_as(p, spool, std::nullopt); };
}

// Starts from the whole body and narrows it only when the body is a JSON object with a string
// "error": {"error":"full"} gives "full", while {"error":5} or plain text comes back whole.
std::string creation_error(const qy::http::Response& answer) {
  std::string why = answer.body;
  if (auto body = qy::json::parse(answer.body); body && body->is_object()) {
    if (auto it = body->find("error"); it != body->end() && it->is_string()) why = it->get<std::string>();
  }
  return qy::text::utf8_lossy(why);
}

std::expected<CollectionCreated, std::string> create_collection(const std::string& spool, std::vector<std::string> cids,
                                                                const std::optional<std::string>& title,
                                                                const std::optional<std::string>& description,
                                                                const StorePaste& store,
                                                                std::chrono::system_clock::time_point now) {
  auto u = unique_cids(std::move(cids));
  // One bad CID refuses the whole list. This test comes before the empty one, so a list of nothing
  // but bad texts names them instead of reading as empty.
  if (!u.rejected.empty()) return std::unexpected("not valid CIDs: " + qy::text::join(u.rejected, ", "));
  if (u.cids.empty()) return std::unexpected(std::string("no CIDs to collect"));
  // Counted after unique_cids, so a CID given twice counts once in the default title, the default
  // description and the result.
  const std::size_t n = u.cids.size();
  // A title of blanks trims to nothing and gets the default, just like a missing one.
  std::string t(title ? qy::text::trim(*title) : std::string_view());
  if (t.empty()) t = fmt::format("CID collection ({} refs)", n);
  std::string d(description ? qy::text::trim(*description) : std::string_view());
  if (d.empty()) d = fmt::format("{} IPFS CIDs, resolvable as pastes", n);
  model::Paste paste;
  paste.content = collection_text(u.cids, t, qy::text::rfc3339_seconds(now));
  paste.title = t;
  paste.description = d;
  paste.keywords = std::vector<std::string>{"cid-collection"};
  const qy::http::Response answer = store(paste, spool);
  if (answer.status != 200) return std::unexpected("create paste: " + creation_error(answer));
  auto body = qy::json::parse(answer.body);
  if (!body) return std::unexpected("parse response: " + body.error());
  // The order matters: on this non-const value, [] would add a missing "id" as null and would
  // throw on a non-object, so both cases are ruled out first.
  if (!body->is_object() || !body->contains("id") || !(*body)["id"].is_string())
    return std::unexpected("paste not stored: " + qy::text::utf8_lossy(answer.body));
  CollectionCreated c;
  c.id = (*body)["id"].get<std::string>();
  // Only the id is required of the answer; a missing or non-string url leaves the field empty, and
  // a missing ipfs_cid leaves it unset.
  if (auto it = body->find("url"); it != body->end() && it->is_string()) c.url = it->get<std::string>();
  if (auto it = body->find("ipfs_cid"); it != body->end() && it->is_string()) c.ipfs_cid = it->get<std::string>();
  c.cids = n;
  return c;
}

}  // namespace quillory::cid_collection
