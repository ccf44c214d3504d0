/*
 * Brings CIDs that no paste carries into the spool as new pastes. fetch_to_pastes takes its work
 * from the caller's list or from inline_cids, drops what linked_paste already finds, gets each
 * block from the local store or through the mirror, and hands the text built by fetched_paste to
 * the store callable. After a successful store, claim_cid_alias ties the CID to the paste. A CID
 * that fails is noted in the report and the loop goes on to the next one.
 */
#include "server/cids/fetch.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/cids/refs.hpp"
#include "server/cids/scan.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "server/ipfs/mirror.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::cid_collection {

namespace {

const qy::json::Record<FetchedPaste>& fetched_rec() {
  static const qy::json::Record<FetchedPaste> r{"FetchedPaste",
                                                {
                                                    qy::json::required("cid", &FetchedPaste::cid),
                                                    qy::json::required("paste_id", &FetchedPaste::paste_id),
                                                    qy::json::required("url", &FetchedPaste::url),
                                                    qy::json::required("bytes", &FetchedPaste::bytes),
                                                    qy::json::required("reused", &FetchedPaste::reused),
                                                }};
  return r;
}

const qy::json::Record<Failure>& failure_rec() {
  static const qy::json::Record<Failure> r{"Failure",
                                           {
                                               qy::json::required("cid", &Failure::cid),
                                               qy::json::required("error", &Failure::error),
                                           }};
  return r;
}

const qy::json::Record<FetchReport>& report_rec() {
  static const qy::json::Record<FetchReport> r{
      "FetchReport",
      {
          qy::json::required("requested", &FetchReport::requested),
          qy::json::required("already_linked", &FetchReport::already_linked),
          qy::json::required("already_local", &FetchReport::already_local),
          qy::json::required("fetched", &FetchReport::fetched),
          qy::json::required("not_local", &FetchReport::not_local),
          qy::json::required("created", &FetchReport::created),
          qy::json::required("reused", &FetchReport::reused),
          qy::json::required("failed", &FetchReport::failed, failure_rec()),
          qy::json::required("pastes", &FetchReport::pastes, fetched_rec()),
          qy::json::required("dry_run", &FetchReport::dry_run),
      }};
  return r;
}

// A text shorter than 16 characters comes back whole, as substr cuts at the end.
std::string short_of(std::string_view cid) { return std::string(cid.substr(0, 16)); }

}  // namespace

std::string fetch_report_json(const FetchReport& r) { return report_rec().write_pretty(r); }

// "Bytes" is the size of the raw block, taken before invalid UTF-8 is replaced, so for binary data
// the text below the heading can have another length. The record holds no time, so the same CID
// and block give the same fields again.
model::Paste fetched_paste(std::string_view cid, std::string_view block) {
  const std::string s = short_of(cid);
  model::Paste p;
  p.content = fmt::format("Source-CID: {}\nBytes: {}\n\n{}", cid, block.size(), qy::text::utf8_lossy(block));
  p.title = "IPFS " + s;
  p.description = fmt::format("Content fetched from IPFS CID {}", cid);
  p.keywords = std::vector<std::string>{"ipfs-fetched", "cid-" + s};
  return p;
}

void claim_cid_alias(const std::string& spool, std::string_view cid, std::string_view paste_id) {
  // Only a whole CID text names an alias, so the name stays in the spool.
  if (!qy::mf::is_cid_text(cid)) return;
  const std::string name = std::string(cid) + ".cid";
  if (!model::direct_spool_name(name)) return;
  (void)qy::fs::create_exclusive(std::filesystem::path(spool) / name, paste_id, 0666);
}

// Walks the index backwards, reads each paste file at most once and collects the CIDs found in its
// body, leaving out those that linked_paste resolves. Pastes whose file cannot be read are passed
// over.
std::vector<std::string> inline_cids(const std::string& spool, const std::vector<model::PasteIndex>& entries) {
  const Catalogue cat(entries);
  std::unordered_set<std::string> seen, read_ids;
  std::vector<std::string> kept;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // The id becomes part of a file path, so safe_id comes first. An id may have several index
    // rows; the insert lets just the first one met, the newest, cause a read.
    if (!safe_id(it->id) || !read_ids.insert(it->id).second) continue;
    auto file = read_paste_file(spool, it->id);
    if (!file) continue;
    const std::string text = qy::text::utf8_lossy(*file);
    const Header h = parse_header(text);
    const auto own = own_ipfs_cid(h);
    for (auto& c : cids_in(reference_body(text, h))) {
      // Tested before the CID is marked as seen, so a CID passed over as a paste's own can still
      // be taken from another paste that mentions it.
      if (own && c == *own) continue;
      // Marked before the lookup, so linked_paste runs once for a CID however many bodies mention
      // it.
      if (!seen.insert(c).second) continue;
      if (!linked_paste(spool, cat, c)) kept.push_back(std::move(c));
    }
  }
  return kept;
}

FetchReport fetch_to_pastes(const std::string& spool, const std::optional<std::vector<std::string>>& cids,
                            std::uint64_t limit, bool offline, bool dry_run, const FetchOptions& options) {
  const auto entries = load_entries(spool);
  const Catalogue cat(entries);
  const std::vector<std::string> work = cids ? unique_cids(*cids).cids : inline_cids(spool, entries);

  FetchReport report;
  // Counts the whole work list after filtering, even when the limit ends the loop early.
  report.requested = work.size();
  report.dry_run = dry_run;
  std::uint64_t taken = 0, spent = 0;
  for (const auto& cid : work) {
    // With five CIDs, the first of them linked, and a limit of 2, the second and third are taken
    // and the loop ends at the fourth: requested is 5 and already_linked is 1.
    if (taken >= limit) break;
    if (linked_paste(spool, cat, cid)) {
      ++report.already_linked;
      continue;
    }
    ++taken;
    // A dry run stops here, after the limit has been charged but before the block store, the
    // mirror or the paste store is touched, so it reports no local, fetched or failed CIDs.
    if (dry_run) continue;
    if (ipfs::has_block(cid)) {
      ++report.already_local;
    } else if (offline) {
      ++report.not_local;
      continue;
    } else {
      // Checked before a download, whose size is not known yet, so the last one may pass the
      // budget. The loop goes on afterwards because later CIDs may be in the local store and cost
      // nothing.
      if (spent >= options.budget) {
        report.failed.push_back({cid, fmt::format("fetch budget of {} bytes used up", options.budget)});
        continue;
      }
      const auto mirrored = ipfs_node::mirror_inner({cid});
      ipfs_node::invalidate_stats();
      // Charged before the outcome is known, so bytes spent on a CID that still fails count
      // against the budget too.
      spent += mirrored.fetched_bytes;
      // Success is judged by the block store itself and not by the mirror's result; the mirror's
      // first error, when it has one, just supplies the text.
      if (!ipfs::has_block(cid)) {
        report.failed.push_back(
            {cid, mirrored.failed.empty() ? std::string("block not in local store") : mirrored.failed.front().error});
        continue;
      }
      ++report.fetched;
    }
    const auto block = ipfs::ipfs_cat(cid);
    if (!block) {
      report.failed.push_back({cid, "stored block could not be read"});
      continue;
    }
    // A view into the block's own buffer, valid while block lives, which is until the end of this
    // pass of the loop.
    const std::string_view bytes(reinterpret_cast<const char*>(block->data()), block->size());
    const qy::http::Response answer = options.store(fetched_paste(cid, bytes), spool);
    if (answer.status != 200) {
      report.failed.push_back({cid, "create paste: " + creation_error(answer)});
      continue;
    }
    auto body = qy::json::parse(answer.body);
    // Gives null for an answer that is not JSON, is not an object or lacks the name, so an
    // unparsable answer ends up as "paste not stored". The pointers lead into body, which must
    // outlive them.
    const auto member = [&](const char* name) -> const nlohmann::json* {
      if (!body || !body->is_object()) return nullptr;
      auto it = body->find(name);
      return it == body->end() ? nullptr : &*it;
    };
    const auto* id = member("id");
    if (!id || !id->is_string()) {
      report.failed.push_back({cid, "paste not stored: " + qy::text::utf8_lossy(answer.body)});
      continue;
    }
    FetchedPaste made;
    made.cid = cid;
    made.paste_id = id->get<std::string>();
    // Done for new and reused pastes alike, so a CID whose text was stored earlier gets its alias
    // as well.
    claim_cid_alias(spool, cid, made.paste_id);
    // The answer for a paste stored earlier has no spool path; the IPFS CID
    // is no sign of it, as a paste stored without a block store has none.
    const auto* path = member("uucp_path");
    made.reused = !path || !path->is_string() || path->get_ref<const std::string&>().empty();
    ++(made.reused ? report.reused : report.created);
    if (const auto* url = member("url"); url && url->is_string()) made.url = url->get<std::string>();
    made.bytes = bytes.size();
    report.pastes.push_back(std::move(made));
  }
  return report;
}

}  // namespace quillory::cid_collection
