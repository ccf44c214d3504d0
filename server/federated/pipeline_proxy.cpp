/*
 * Passes calls on to the pipeline front under the deployment token instead of the caller's own
 * credentials. proxy and run only build the target URL; forward checks the caller, reads the body,
 * sends the call, follows redirects and shapes the answer. The early checks let the routes refuse
 * from the head alone, and forward asks refuse_early again, so it does not depend on them. Base
 * address and time limit are shared by all threads.
 */
#include "server/federated/pipeline_proxy.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/client.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace quillory::pipeline_proxy {

using qy::http::Request;
using qy::http::Response;

namespace {

// Guards g_base and g_timeout, which are handed out as copies. The two accessors lock separately,
// so a change in between can pair an old base with a new limit.
std::mutex g_mu;
std::string g_base(kUpstreamBase);
std::chrono::milliseconds g_timeout{120000};

// Tab and visible ASCII only: what may be passed on as a header value.
bool passable(std::string_view v) {
  // Line breaks fail this test, so a value cannot start a further header line. An empty value
  // passes.
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

Response error_answer(int status, std::string_view message) {
  Response r = Response::json(status, qy::json::dump(nlohmann::json{{"error", message}}));
  r.set_header("cache-control", "no-store");
  return r;
}

// "scheme://authority" of a URL, lower-cased: where the bearer token may go.
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return qy::text::ascii_lower(url.substr(0, end));
}

constexpr int kMaxRedirects = 10;

}  // namespace

std::string upstream_base() {
  std::lock_guard lock(g_mu);
  return g_base;
}

std::chrono::milliseconds upstream_timeout() {
  std::lock_guard lock(g_mu);
  return g_timeout;
}

void set_upstream_for_tests(std::string base, std::chrono::milliseconds timeout) {
  std::lock_guard lock(g_mu);
  g_base = std::move(base);
  g_timeout = timeout;
}

bool passable_tail(std::string_view tail) {
  while (tail.starts_with('/')) tail.remove_prefix(1);
  if (tail.find('\0') != std::string_view::npos || tail.find('\\') != std::string_view::npos) return false;
  // Checks whole segments: "a/../b" is refused, "a/..b" passes, and so do an empty tail and the
  // empty segment in "a//b".
  for (std::size_t start = 0;;) {
    const std::size_t slash = tail.find('/', start);
    const std::string_view seg = tail.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Does not check the tail itself: call passable_tail first, as proxy does. "//runs/7" with the
// query "full=1" gives base + "/api/runs/7?full=1"; the query is appended as received.
std::string upstream_url(std::string_view tail, std::string_view query) {
  while (tail.starts_with('/')) tail.remove_prefix(1);
  std::string url = upstream_base() + "/api/" + qy::text::percent_encode_path(tail);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

std::string run_url(std::string_view query) {
  std::string url = upstream_base() + "/";
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

Response refuse(const tile_host::Refusal& refusal) {
  int status = refusal.status;
  if (status < 100 || status > 999) status = 401;
  return error_answer(status, refusal.message);
}

std::optional<Response> refuse_early(const Request& req) {
  // Read before the identity check because the 401 text says more when no token is set.
  auto token = tile_host::deployment_token();
  if (auto allowed = tile_host::session_allowed(req); !allowed) {
    // Only a 401 is reworded; other refusals keep their own status and message.
    if (allowed.error().status != 401) return refuse(allowed.error());
    return error_answer(401, std::string(kNoDeploymentIdentity) + (token ? "" : std::string(kNoTokenYet)));
  }
  // No deployment token set: nothing to pass on, however often asked.
  if (!token) return refuse({501, std::string(kNoToken)});
  if (!tile_host::deployment_grant(req)) return refuse({403, std::string(kNeedsDeploymentRight)});
  return std::nullopt;
}

// The tail comes first, as in proxy, so a bad path answers 400 whoever asks.
std::optional<Response> refuse_proxy_early(const Request& req) {
  if (!passable_tail(req.param("tail").value_or(""))) return error_answer(400, kBadTail);
  return refuse_early(req);
}

Response forward(Request& req, const std::string& url) {
  // Comes before the body is read, so a refused caller's body is not taken in. The use of *token
  // in the loop relies on this check having found a token.
  if (auto refused = refuse_early(req)) return std::move(*refused);
  auto token = tile_host::deployment_token();

  auto body = qy::http::raw_body(req);
  if (!body) return std::move(body.error());

  std::optional<std::string> sent_type;
  // An unfit content type is dropped rather than refused: the call then goes on without one.
  if (auto ct = req.header("content-type"); ct && passable(*ct)) sent_type = std::string(*ct);
  const std::string home = origin_of(url);
  // One deadline for all hops together: if the first takes 100 of 120 seconds, the next has 20.
  // Reading the caller's body is already over and does not count.
  const auto deadline = std::chrono::steady_clock::now() + upstream_timeout();

  // Redirects are followed here, not by the client: a 303 (or a 301/302
  // after a POST) turns the call into a GET without body or content type,
  // and the token goes only to the front's own origin.
  qy::http::ClientRequest up;
  up.method = req.method;
  up.url = url;
  up.body = std::move(*body);
  up.max_declared_length = kReplyCap;
  up.max_body_length = kReplyCap;
  static const qy::http::Client client;
  qy::http::ClientResult<qy::http::ClientResponse> answer;
  for (int hop = 0;; ++hop) {
    // Rebuilt on every hop, so a token added for the front is not carried to another origin; a
    // redirect back to the front gets it again.
    up.headers.clear();
    if (origin_of(up.url) == home) up.headers.emplace_back("Authorization", "Bearer " + *token);
    if (sent_type) up.headers.emplace_back("Content-Type", *sent_type);
    // Once the deadline has passed the difference is zero or negative; the floor of 1 ms keeps the
    // limit positive.
    up.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            deadline - std::chrono::steady_clock::now()));
    // Connecting gets at most 10 s, or whatever is left if that is less.
    up.connect_timeout = std::min(up.timeout, std::chrono::milliseconds(10000));
    answer = client.send(up);
    if (!answer) return error_answer(502, "lumbrel unreachable: " + answer.error().message);
    const int s = answer->status;
    // A redirect status without a target cannot be followed and is returned to the caller as an
    // ordinary answer.
    const bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !answer->redirect_url.empty();
    if (!redirect) break;
    // hop starts at 0, so ten redirects are followed and the eleventh ends here, after eleven
    // requests.
    if (hop == kMaxRedirects)
      return error_answer(502, fmt::format("lumbrel unreachable: more than {} redirects", kMaxRedirects));
    // In the other cases, such as 307, 308 or a 302 after a GET, method, body and content type are
    // sent again unchanged.
    if (s == 303 || ((s == 301 || s == 302) && up.method == "POST")) {
      if (up.method != "HEAD") up.method = "GET";
      up.body.clear();
      sent_type.reset();
    }
    up.url = std::move(answer->redirect_url);
  }

  int status = answer->status;
  // The front's own errors, such as a 404, go back with their status and body; only a number
  // outside this range becomes 502.
  if (status < 100 || status > 999) status = 502;
  std::string type = "application/json";
  if (auto ct = answer->header("content-type"); ct && passable(*ct)) type = std::string(*ct);
  Response r = Response::bytes(status, std::move(answer->body), std::move(type));
  r.set_header("cache-control", "no-store");
  return r;
}

Response proxy(Request& req) {
  const std::string_view tail = req.param("tail").value_or("");
  if (!passable_tail(tail)) return error_answer(400, kBadTail);
  return forward(req, upstream_url(tail, req.query));
}

// Needs no tail check: the path is fixed to the root of the base, and only the query comes from
// the caller.
Response run(Request& req) { return forward(req, run_url(req.query)); }

}  // namespace quillory::pipeline_proxy
