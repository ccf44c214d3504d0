/*
 * Guards writes to the node's IPFS store and serves whole-body adds and single blocks over HTTP.
 * add and block_put first call authorized, which compares the token found by presented_token with
 * the environment setting; block_get asks for no token. tile_write_allowed also accepts
 * identified, the one path that uses shared state: a check function kept behind account_check_mu.
 */
#include "server/ipfs/ipfs_api.hpp"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"

namespace quillory::ipfs_api {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

using qy::text::visible_ascii;

Response answer(int status, const json& body) { return Response::json(status, body.dump()); }

std::string cid_param(const Request& req) { return std::string(req.param("cid").value_or("")); }

}  // namespace

std::optional<std::string> presented_token(const Request& req) {
  // A value that is not visible ASCII does not end the search: the authorization header is tried
  // next.
  if (auto t = req.header("x-ipfs-token"); t && visible_ascii(*t)) return std::string(*t);
  // The scheme is matched with its exact case and one space, seven characters in all, so "Bearer
  // abc" yields "abc".
  if (auto a = req.header("authorization");
      a && !a->empty() && visible_ascii(*a) && a->size() > 6 && a->starts_with("Bearer "))
    return std::string(a->substr(7));
  return std::nullopt;
}

bool authorized(const Request& req) {
  auto presented = presented_token(req);
  const char* configured = std::getenv("IPFS_WRITE_TOKEN");
  // Tested before the presented token, so an unset, empty or malformed setting refuses the request
  // whatever it sends.
  if (!configured || !*configured || !qy::text::is_valid_utf8(configured)) return false;
  if (!presented) return false;
  // Digests of equal length compare in constant time whatever the lengths
  // of the tokens themselves.
  auto a = qy::crypto::sha256(qy::crypto::ByteView(*presented));
  auto b = qy::crypto::sha256(qy::crypto::ByteView(configured));
  return qy::crypto::constant_time_equal(qy::crypto::ByteView(a), qy::crypto::ByteView(b));
}

namespace {
std::mutex account_check_mu;
std::function<bool(const Request&)> account_check;
}  // namespace

void set_account_check(std::function<bool(const Request&)> check) {
  std::lock_guard lock(account_check_mu);
  account_check = std::move(check);
}

bool identified(const Request& req) {
  std::function<bool(const Request&)> check;
  {
    // The lock covers only the copy. The check itself runs unlocked, so a slow one does not hold
    // up other requests, and one that calls set_account_check does not deadlock.
    std::lock_guard lock(account_check_mu);
    check = account_check;
  }
  return check && check(req);
}

bool tile_write_allowed(const Request& req) { return authorized(req) || identified(req); }

Response forbidden() {
  return answer(403, json{{"error",
                           "writes require the x-ipfs-token header; this node has no "
                           "IPFS_WRITE_TOKEN configured"}});
}

Response add(Request& req) {
  if (!authorized(req)) return forbidden();
  auto body = qy::http::raw_body(req);
  // The error is already a finished Response, so it is passed on as it is.
  if (!body) return std::move(body.error());
  if (body->empty()) return answer(400, json{{"error", "body is empty"}});
  auto cid = ipfs::ipfs_add_bytes(qy::mf::as_bytes(*body));
  if (!cid) return answer(500, json{{"error", "the adder could not write the blocks"}});
  return answer(200, json{{"bytes", body->size()}, {"cid", *cid}});
}

Response block_put(Request& req) {
  if (!authorized(req)) return forbidden();
  const Response too_large =
      answer(413, json{{"error", "block exceeds " + std::to_string(kBlockLimit) + " bytes"}});
  // A declared length over the limit is refused before any byte is read;
  // an undeclared one as soon as the reading passes it.
  if (auto declared = req.content_length(); declared && *declared > kBlockLimit) return too_large;
  auto body = req.read_all(kBlockLimit);
  if (!body) {
    // Passing the limit while reading gives the same 413 as a declared excess; another read
    // failure goes out with its own message.
    if (body.error().kind == qy::http::BodyError::too_large) return too_large;
    return qy::http::refusal::body_io(body.error().message);
  }
  std::string cid = cid_param(req);
  auto stored = ipfs::put_verified(cid, qy::mf::as_bytes(*body));
  if (!stored) return answer(400, json{{"error", stored.error()}, {"stored", false}});
  // Reached only once the block is stored, so a refused block leaves the stats alone.
  ipfs_node::invalidate_stats();
  return answer(200, json{{"bytes", body->size()}, {"cid", cid}, {"stored", true}});
}

Response block_get(Request& req) {
  std::string cid = cid_param(req);
  auto bytes = ipfs::ipfs_cat(cid);
  if (!bytes) return answer(404, json{{"cid", cid}, {"error", "block not in this node"}});
  Response res = Response::bytes(200, std::string(bytes->begin(), bytes->end()),
                                 "application/vnd.ipld.raw");
  // Block bytes can be anything, so browsers are told not to guess a type such as HTML from them.
  res.header("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace quillory::ipfs_api
