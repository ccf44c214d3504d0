#include "server/federated/self_call.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http/own_call.hpp"
#include "lib/http/server.hpp"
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

std::atomic<const qy::http::App*> g_own{nullptr};

using Answer = qy::http::ClientResult<qy::http::ClientResponse>;

// "scheme://authority" of a URL, or nothing.
std::string_view origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  return url.substr(0, std::min(url.size(), url.find_first_of("/?#", scheme + 3)));
}

// The port an http origin names: its own, else 80.
std::string_view port_of(std::string_view origin) {
  std::string_view authority = origin.substr(origin.find("://") + 3);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    authority.remove_prefix(close + 1);
  }
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view("80") : authority.substr(colon + 1);
}

// The target ("/path?query") of a URL naming this server itself: the
// origin it bound, or a loopback one on its port. Nothing for any other.
std::optional<std::string> own_target(std::string_view url) {
  const std::string_view origin = origin_of(url);
  if (!origin.starts_with("http://") || origin.find('@') != std::string_view::npos) return std::nullopt;
  const std::string bound = core::default_base_url();
  const bool own = qy::text::ascii_lower(origin) == qy::text::ascii_lower(bound) ||
                   (tile_mount::loopback_url(url) && port_of(origin) == port_of(bound));
  if (!own) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
  return std::string(rest);
}

// Where a Location points, resolved against the URL that answered.
std::string resolve(std::string_view from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const std::string_view origin = origin_of(from);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  std::string_view path = from.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

bool redirects(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Answer over_http(const SelfCall& call, std::size_t keep, bool whole) {
  // The wait is an outside one: this request thread is lent to the
  // outbound pool meanwhile (a full pool answers 503), and the call stops
  // when the tool server's client has gone.
  qy::http::OutboundWait outside;
  qy::http::CancelScope stop([] { return qy::http::client_gone_here(); });
  auto req = request_of(call);
  if (whole) {
    req.max_declared_length = keep;
    req.max_body_length = keep;
    return client().send(req);
  }
  std::string head;
  auto r = client().stream(req, [&](std::string_view chunk) {
    head.append(chunk.substr(0, keep - head.size()));
    return head.size() < keep;
  });
  // Stopping early shows as a cancelled call: the bytes wanted are here.
  if (!r && r.error().kind != qy::http::ClientErrorKind::cancelled) return r;
  qy::http::ClientResponse out = r ? std::move(*r) : qy::http::ClientResponse{};
  out.body = std::move(head);
  return out;
}

// The route run on this thread. whole: more than keep bytes is an error
// (as the HTTP road's reply cap); else the first keep bytes are the answer.
Answer call(SelfCall c, std::size_t keep, bool whole) {
  for (int hops = 0;; ++hops) {
    const qy::http::App* app = g_own.load();
    auto target = app ? own_target(c.url) : std::nullopt;
    if (!target) return over_http(c, keep, whole);
    qy::http::Headers fields;
    for (const auto& [name, value] : c.headers) fields.add(name, value);
    fields.set("Host", std::string(origin_of(c.url).substr(7)));
    fields.set(std::string(core::kSelfCallHeader), core::self_call_token());
    qy::http::Request req;
    if (c.body.empty() && c.method == "GET") {
      req.method = c.method;
      req.set_target(*target);
      req.headers = std::move(fields);
    } else {
      req = qy::http::Request::with_body(c.method, *target, c.body, std::move(fields));
    }
    req.peer_address = "127.0.0.1";
    auto own = qy::http::call_own_route(*app, req, keep);
    if (own.cut && whole)
      return std::unexpected(qy::http::ClientError{
          qy::http::ClientErrorKind::too_large, fmt::format("response is more than the limit of {} bytes", keep)});
    const qy::http::Response& r = own.response;
    qy::http::ClientResponse out;
    out.status = r.status;
    for (const auto& [name, value] : r.headers) out.headers.emplace_back(name, value);
    out.url = c.url;
    auto location = r.headers.get("location");
    if (!redirects(r.status) || !location) {
      out.body = std::move(own.response.body);
      return out;
    }
    if (hops == 10)
      return std::unexpected(qy::http::ClientError{qy::http::ClientErrorKind::transfer, "too many redirects"});
    const std::string next = resolve(c.url, *location);
    if (r.status == 303 || ((r.status == 301 || r.status == 302) && c.method == "POST")) {
      c.method = "GET";
      c.body.clear();
      std::erase_if(c.headers, [](const auto& h) { return qy::text::ascii_lower(h.first) == "content-type"; });
    }
    // Credentials are for this server alone.
    if (!own_target(next))
      std::erase_if(c.headers, [](const auto& h) {
        const std::string name = qy::text::ascii_lower(h.first);
        return name == "authorization" || name == "x-agent-token" || name == "cookie";
      });
    c.url = next;
  }
}

}  // namespace

void set_own_app(const qy::http::App* app) { g_own.store(app); }

std::string base_url() {
  auto v = qy::cli::process_env("BASE_URL");
  if (!v || !qy::text::is_valid_utf8(*v)) return core::default_base_url();
  return *v;
}

std::chrono::milliseconds self_call_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_self_call_timeout(std::chrono::milliseconds t) { g_timeout_ms.store(t.count()); }

qy::http::ClientResult<qy::http::ClientResponse> self_call(const SelfCall& c) { return call(c, kSelfReplyCap, true); }

std::string self_call_head(const SelfCall& c, std::size_t keep) {
  auto r = call(c, keep, false);
  return r ? std::move(r->body) : std::string();
}

qy::http::HeaderPairs forwarded_credentials(const std::map<std::string, std::string>& caller,
                                            std::string_view base) {
  qy::http::HeaderPairs out;
  if (!tile_mount::loopback_url(base)) return out;
  for (const auto& [name, value] : caller) out.emplace_back(name, value);
  return out;
}

}  // namespace quillory::mcp_server
