// Fetching CIDs that no paste carries into new pastes. Each CID's block
// comes from the local block store, or from the public gateways through the
// block store's mirror (every gateway request there has its own deadline and
// block cap); its bytes become an ordinary paste with no author, and an
// alias file "<spool>/<cid>.cid" ties the CID to that paste, so later scans
// count it linked. CIDs are handled one after another on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cids/collection.hpp"
#include "server/model/records.hpp"

namespace quillory::cid_collection {

struct FetchedPaste {
  std::string cid;
  std::string paste_id;
  std::string url;
  std::uint64_t bytes = 0;
  bool reused = false;
  bool operator==(const FetchedPaste&) const = default;
};

struct Failure {
  std::string cid;
  std::string error;
  bool operator==(const Failure&) const = default;
};

struct FetchReport {
  std::uint64_t requested = 0;
  std::uint64_t already_linked = 0;
  std::uint64_t already_local = 0;
  std::uint64_t fetched = 0;
  std::uint64_t not_local = 0;
  std::uint64_t created = 0;
  std::uint64_t reused = 0;
  std::vector<Failure> failed;
  std::vector<FetchedPaste> pastes;
  bool dry_run = false;
};
std::string fetch_report_json(const FetchReport& r);  // indented, no final line feed

// Gateway bytes one run may bring in. Paste bodies anyone can post choose
// what a run without --cid downloads; past this sum every further CID that
// would need the gateways fails with "fetch budget of {n} bytes used up".
inline constexpr std::uint64_t kFetchBudget = 1'073'741'824;

struct FetchOptions {
  StorePaste store = default_store();
  std::uint64_t budget = kFetchBudget;
};

// cids: the operator's list (only whole CID texts are kept, each once);
// none = the CIDs paste bodies mention (inline_cids). limit bounds the
// unlinked CIDs taken in hand, not the pastes made. Every problem ends up in
// the report; nothing is written in a dry run.
FetchReport fetch_to_pastes(const std::string& spool, const std::optional<std::vector<std::string>>& cids,
                            std::uint64_t limit, bool offline, bool dry_run, const FetchOptions& options = {});

// The CIDs paste bodies mention that no paste carries, newest paste first,
// each once; a paste's own IPFS CID is never taken from its own body.
std::vector<std::string> inline_cids(const std::string& spool, const std::vector<model::PasteIndex>& entries);

// Creates "<spool>/<cid>.cid" holding paste_id (no line end) unless a file
// of that name exists; errors are ignored. cid must be a whole CID text.
void claim_cid_alias(const std::string& spool, std::string_view cid, std::string_view paste_id);

// The paste a block becomes: "Source-CID: {cid}\nBytes: {n}\n\n{bytes}",
// title "IPFS {first 16 of cid}", keywords "ipfs-fetched", "cid-{first 16}".
model::Paste fetched_paste(std::string_view cid, std::string_view block);

}  // namespace quillory::cid_collection
