#include "server/federated/pipeline_proxy.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/client.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace quillory::pipeline_proxy {

using qy::http::Request;
using qy::http::Response;

namespace {

std::mutex g_mu;
std::string g_base(kUpstreamBase);
std::chrono::milliseconds g_timeout{120000};

// Tab and visible ASCII only: what may be passed on as a header value.
bool passable(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

Response error_answer(int status, std::string_view message) {
  Response r = Response::json(status, qy::json::dump(nlohmann::json{{"error", message}}));
  r.set_header("cache-control", "no-store");
  return r;
}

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

Response forward(Request& req, const std::string& url) {
  if (auto allowed = tile_host::session_allowed(req); !allowed) return refuse(allowed.error());
  auto token = tile_host::deployment_token();
  if (!token) return refuse({503, std::string(kNoToken)});
  if (!tile_host::deployment_grant(req)) return refuse({403, std::string(kNeedsDeploymentRight)});

  auto body = qy::http::raw_body(req);
  if (!body) return std::move(body.error());

  qy::http::ClientRequest up;
  up.method = req.method;
  up.url = url;
  up.headers.emplace_back("Authorization", "Bearer " + *token);
  if (auto ct = req.header("content-type"); ct && passable(*ct)) up.headers.emplace_back("Content-Type", std::string(*ct));
  up.body = std::move(*body);
  up.timeout = upstream_timeout();
  up.connect_timeout = std::min(up.timeout, std::chrono::milliseconds(10000));
  up.follow_redirects = true;
  up.max_redirects = 10;
  up.max_declared_length = kReplyCap;
  up.max_body_length = kReplyCap;

  static const qy::http::Client client;
  auto answer = client.send(up);
  if (!answer) return error_answer(502, "lumbrel unreachable: " + answer.error().message);

  int status = answer->status;
  if (status < 100 || status > 999) status = 502;
  std::string type = "application/json";
  if (auto ct = answer->header("content-type"); ct && passable(*ct)) type = std::string(*ct);
  Response r = Response::bytes(status, std::move(answer->body), std::move(type));
  r.set_header("cache-control", "no-store");
  return r;
}

Response proxy(Request& req) {
  return forward(req, upstream_url(req.param("tail").value_or(""), req.query));
}

Response run(Request& req) { return forward(req, run_url(req.query)); }

}  // namespace quillory::pipeline_proxy
