#include "server/federated/self_call.hpp"

#include <atomic>

#include "lib/cli/cli.hpp"
#include "lib/text/text.hpp"
#include "server/core/outbound_roads.hpp"
#include "server/core/settings.hpp"
#include "server/tiles/providers.hpp"

namespace quillory::mcp_server {

namespace {

std::atomic<long long> g_timeout_ms{30000};

qy::http::ClientRequest request_of(const SelfCall& call) {
  qy::http::ClientRequest req;
  req.method = call.method;
  req.url = call.url;
  req.body = call.body;
  req.headers = call.headers;
  req.timeout = self_call_timeout();
  req.connect_timeout = std::min(req.timeout, std::chrono::milliseconds(10000));
  req.follow_redirects = true;
  req.max_redirects = 10;
  req.use_env_proxy = false;
  // The mark that lets the server vouch for its own calls; like the
  // caller's credentials it never leaves this machine.
  if (tile_mount::loopback_url(call.url))
    req.headers.emplace_back(std::string(core::kSelfCallHeader), core::self_call_token());
  return req;
}

const qy::http::Client& client() {
  static const qy::http::Client c;
  return c;
}

}  // namespace

std::string base_url() {
  auto v = qy::cli::process_env("BASE_URL");
  if (!v || !qy::text::is_valid_utf8(*v)) return core::default_base_url();
  return *v;
}

std::chrono::milliseconds self_call_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_self_call_timeout(std::chrono::milliseconds t) { g_timeout_ms.store(t.count()); }

qy::http::ClientResult<qy::http::ClientResponse> self_call(const SelfCall& call) {
  auto req = request_of(call);
  req.max_declared_length = kSelfReplyCap;
  req.max_body_length = kSelfReplyCap;
  return client().send(req);
}

std::string self_call_head(const SelfCall& call, std::size_t keep) {
  std::string head;
  auto r = client().stream(request_of(call), [&](std::string_view chunk) {
    head.append(chunk.substr(0, keep - head.size()));
    return head.size() < keep;
  });
  // Stopping early shows as a cancelled call: the bytes wanted are here.
  if (!r && r.error().kind != qy::http::ClientErrorKind::cancelled) return {};
  return head;
}

qy::http::HeaderPairs forwarded_credentials(const std::map<std::string, std::string>& caller,
                                            std::string_view base) {
  qy::http::HeaderPairs out;
  if (!tile_mount::loopback_url(base)) return out;
  for (const auto& [name, value] : caller) out.emplace_back(name, value);
  return out;
}

}  // namespace quillory::mcp_server
