// CID collection pastes: a list of CIDs under a short heading, stored as one
// ordinary paste with the keyword "cid-collection" and no author, so a set of
// IPFS objects resolves through one paste. Safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/response.hpp"
#include "server/model/records.hpp"

namespace quillory::cid_collection {

struct CollectionCreated {
  std::string id;
  std::string url;
  std::optional<std::string> ipfs_cid;
  std::uint64_t cids = 0;
};
std::string collection_created_json(const CollectionCreated& c);  // indented

// "CID collection: {title}", "Generated: {generated}", "Paste refs: {n}", an
// empty line, then one CID a line; every line ends with a line feed.
std::string collection_text(const std::vector<std::string>& cids, const std::string& title,
                            const std::string& generated);

// How a collection paste is stored: the paste creation, or a stand-in.
using StorePaste = std::function<qy::http::Response(const model::Paste&, const std::string& spool)>;
// The paste creation road with no acting agent.
StorePaste default_store();

// What a creation answer other than 200 says went wrong: its body's "error"
// text when it names one, else the whole body (invalid UTF-8 replaced).
std::string creation_error(const qy::http::Response& answer);

// Validates (unique_cids), builds and stores one collection paste. Failures:
// "not valid CIDs: {a, b}", "no CIDs to collect", "create paste: {error}"
// (the creation answered another status than 200), "parse response: {}",
// "paste not stored: {body}".
std::expected<CollectionCreated, std::string> create_collection(
    const std::string& spool, std::vector<std::string> cids, const std::optional<std::string>& title,
    const std::optional<std::string>& description, const StorePaste& store = default_store(),
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quillory::cid_collection
