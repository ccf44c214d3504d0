/*
 * Copies trees from HTTP gateways into the local block store and pins the roots that become
 * complete. The request handler checks the caller and the body, then hands the roots to a loop
 * that takes them one at a time: walk the tree, fetch the blocks the walk found missing, walk
 * again, and pin once nothing is missing. Fetches within a round run on several threads that share
 * an index and a result list; the report is touched by the calling thread alone. A root that fails
 * is recorded with its reason and the next one proceeds.
 */
#include "server/ipfs/mirror.hpp"

#include <atomic>
#include <chrono>
#include <fmt/core.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/http/body.hpp"
#include "lib/http/client.hpp"
#include "lib/http/status.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "server/core/login_required.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/ipfs_node.hpp"

namespace quillory::ipfs_node {

namespace {

// One client serves all the fetch threads; a function-local static is initialised once even when
// several threads make the first call together.
const qy::http::Client& client() {
  static const qy::http::Client c{"quillory-ipfs/0.2"};
  return c;
}

// Set on each gateway request, so a block that several gateways fail to deliver can take several
// such limits.
constexpr std::chrono::seconds kGatewayLimit{30};

using qy::text::join;

std::string status_words(int code) {
  std::string_view phrase = qy::http::reason_phrase(code);
  return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace

// Tries the gateways in list order and returns at the first full body, with its size once stored.
// Every earlier failure leaves one reason in kept; if no gateway delivers, the error is those
// reasons joined with "; ". An empty gateway list would give an empty error text, which
// mirror_inner rules out beforehand.
std::expected<std::uint64_t, std::string> fetch_one(std::string_view cid, const std::vector<std::string>& gateways) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(fmt::format("invalid CID: {}", cid));
  const std::string canon = parsed->to_string();
  std::vector<std::string> kept;
  for (const auto& gw : gateways) {
    qy::http::ClientRequest req;
    // format=raw asks for the block's own bytes instead of the decoded file; only those can be
    // checked against the CID.
    req.url = fmt::format("{}/ipfs/{}?format=raw", gw, canon);
    req.timeout = kGatewayLimit;
    std::optional<std::string> refused;
    std::string body;
    auto on_head = [&](const qy::http::ClientResponse& head) {
      if (head.status < 200 || head.status > 299) {
        refused = fmt::format("{}: HTTP {}", gw, status_words(head.status));
        return false;
      }
      // An announced length over the cap ends the request before the body is read. A missing or
      // unparsable length passes here and is left to the count in on_chunk.
      if (auto len = head.header("content-length")) {
        auto n = qy::http::parse_u64(*len);
        if (n && *n > kMirrorBlockCap) {
          refused = fmt::format("{}: {} bytes exceeds the block cap", gw, *n);
          return false;
        }
      }
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      // Tested before appending, so body never grows past the cap: exactly 16,777,216 bytes pass,
      // one more stops the transfer.
      if (body.size() + chunk.size() > kMirrorBlockCap) {
        refused = fmt::format("{}: {} bytes exceeds the block cap", gw, body.size() + chunk.size());
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto r = client().stream(req, on_chunk, on_head);
    // Looked at before r, because a callback that stopped the stream has the precise reason,
    // whatever stream reports for it.
    if (refused) {
      kept.push_back(std::move(*refused));
      continue;
    }
    if (!r) {
      kept.push_back(fmt::format("{}: {}", gw, r.error().message));
      continue;
    }
    auto stored = ipfs::put_verified(canon, qy::mf::as_bytes(body));
    if (!stored) return std::unexpected(stored.error());
    return body.size();
  }
  return std::unexpected(join(kept, "; "));
}

std::vector<std::pair<std::string, std::expected<std::uint64_t, std::string>>> fetch_missing(
    const std::vector<std::string>& cids, const std::vector<std::string>& gateways) {
  std::vector<std::pair<std::string, std::expected<std::uint64_t, std::string>>> results;
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic increment gives each index to one worker; a worker ends when its index is past
    // the list.
    for (std::size_t i = next++; i < cids.size(); i = next++) {
      auto got = fetch_one(cids[i], gateways);
      // Taken after the fetch, so downloads overlap and only the append is serialised.
      std::lock_guard lock(mu);
      results.emplace_back(cids[i], std::move(got));
    }
  };
  std::vector<std::thread> pool;
  std::size_t n = std::min(kInFlight, cids.size());
  // Starts at 1 because the calling thread is a worker too: 20 CIDs give 7 threads plus the
  // caller, 3 give 2 plus the caller, none starts nothing.
  for (std::size_t i = 1; i < n; ++i) pool.emplace_back(worker);
  if (n > 0) worker();
  // The workers hold references to this function's locals, so all must end before it returns.
  for (auto& t : pool) t.join();
  return results;
}

MirrorReport mirror_inner(const std::vector<std::string>& roots) {
  MirrorReport report;
  report.requested = roots.size();
  auto gws = gateways();
  if (gws.empty()) {
    // No root is looked up in this case: each one is reported failed, even if already pinned.
    for (const auto& r : roots) report.failed.push_back({r, "no gateways configured (IPFS_GATEWAYS is empty)"});
    return report;
  }
  for (const auto& root : roots) {
    // Pins are recorded under the canonical text, so look for that too.
    auto canon = ipfs::canonical_cid(root);
    // Checked root by root, so a root listed twice counts once as pinned and then as already
    // pinned.
    if (is_pinned(root) || (canon && is_pinned(*canon))) {
      ++report.already_pinned;
      continue;
    }
    int passes = 0;
    // Repeats because the links of a missing block are unknown until it is stored: for a chain of
    // three absent blocks, each round fetches one, and the fourth walk finds nothing missing.
    while (true) {
      auto walk = closure(root);
      if (!walk) {
        report.failed.push_back({root, walk.error()});
        break;
      }
      if (walk->missing.empty()) {
        if (auto p = pin(root, "mirror"); p)
          ++report.pinned;
        else
          report.failed.push_back({root, p.error()});
        break;
      }
      if (walk->truncated) {
        report.failed.push_back({root, fmt::format("DAG exceeds the {}-block budget", kWalkBudget)});
        break;
      }
      ++passes;
      auto results = fetch_missing(walk->missing, gws);
      std::uint64_t fetched = 0;
      std::vector<std::string> errors;
      for (const auto& [cid, outcome] : results) {
        if (outcome) {
          ++fetched;
          report.fetched_bytes += *outcome;
        } else {
          errors.push_back(fmt::format("{}: {}", cid, outcome.error()));
        }
      }
      // Counted even if the root fails later, since these blocks are already in the store.
      report.fetched_blocks += fetched;
      // One stored block is enough progress for another walk, so errors of this round are dropped
      // and those blocks are tried again. A round that stores nothing ends the root, as repeating
      // it would ask the same gateways for the same blocks.
      if (fetched > 0) {
        if (passes < kMaxPasses) continue;
        report.failed.push_back({root, fmt::format("gave up after {} fetch rounds", passes)});
        break;
      }
      std::string why = errors.empty() ? std::string("no gateway returned the block") : join(errors, "; ");
      report.failed.push_back({root, fmt::format("{} of {} blocks missing, none fetchable: {}", walk->missing.size(),
                                                 walk->missing.size(), why)});
      break;
    }
  }
  return report;
}

std::string report_json(const MirrorReport& r) {
  // Made an array explicitly so that a report without failures gives [] and not null.
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& f : r.failed) failed.push_back({{"cid", f.cid}, {"error", f.error}});
  // nlohmann::json keeps object keys sorted, which yields the name order whatever the order here.
  return nlohmann::json{{"already_pinned", r.already_pinned}, {"failed", failed},
                        {"fetched_blocks", r.fetched_blocks}, {"fetched_bytes", r.fetched_bytes},
                        {"pinned", r.pinned}, {"requested", r.requested}}
      .dump();
}

}  // namespace quillory::ipfs_node

namespace quillory::ipfs_api {

namespace {

struct MirrorRequest {
  std::vector<std::string> cids;
};

std::expected<MirrorRequest, std::string> read_mirror_request(std::string_view text) {
  static const qy::json::Record<MirrorRequest> r{"MirrorRequest", {qy::json::required("cids", &MirrorRequest::cids)},
                                                 qy::json::ArrayForm::exact};
  return r.read(text);
}

}  // namespace

qy::http::Response mirror(qy::http::Request& req) {
  // Mirroring fills the block store from outside: an identified agent with
  // the write token, both checked before any body byte is read.
  if (!identified(req)) return handlers::login_required();
  if (!authorized(req)) return forbidden();
  auto body = qy::http::json_body<MirrorRequest>(req, read_mirror_request);
  if (!body) return std::move(body.error());
  if (body->cids.empty()) return qy::http::Response::json(400, R"({"error":"cids is empty"})");
  // Exactly 200 roots are accepted; 201 get the 400 answer before any fetch.
  if (body->cids.size() > ipfs_node::kMaxRoots)
    return qy::http::Response::json(
        400, nlohmann::json{{"error", fmt::format("at most {} roots per request (got {})", ipfs_node::kMaxRoots,
                                                  body->cids.size())}}
                 .dump());
  auto report = ipfs_node::mirror_inner(body->cids);
  // Done whatever the report says, because failed roots may also have added blocks that change the
  // totals.
  ipfs_node::invalidate_stats();
  nlohmann::json gws = ipfs_node::gateways();
  // The report is already JSON text and is spliced in as it stands; putting it in a json value
  // would quote it as a string. Doubled braces are fmt's escape for literal ones.
  return qy::http::Response::json(200, fmt::format(R"({{"gateways":{},"report":{}}})", gws.dump(),
                                                   ipfs_node::report_json(report)));
}

}  // namespace quillory::ipfs_api
