// Calls of the tool server to the paste server's own routes, at BASE_URL:
// the one setting that names where this server is reached, for public
// links and for these calls alike.
//
// A self-call must never wait on the request pool: the routes it calls
// run there, and a pool full of waiting callers would wait on itself. The
// route that makes them (POST "/mcp") runs on the outbound-wait pool.
//
// Every call follows redirects (at most 10), ignores proxy variables, has a
// whole-exchange deadline (30 s by default) and a reply cap. Calls to a
// loopback base carry the process's self-call mark (server/core/
// outbound_roads.hpp), so the routes they reach may use the outbound
// reserve. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "lib/http/client.hpp"

namespace quillory::mcp_server {

inline constexpr std::size_t kSelfReplyCap = 64 * 1024 * 1024;

// BASE_URL exactly as set (nothing trimmed or added), read at each call;
// when unset or not UTF-8, the address the server bound
// (core::default_base_url).
std::string base_url();

struct SelfCall {
  std::string method = "GET";
  std::string url;
  std::string body;
  qy::http::HeaderPairs headers;
};

// The whole answer, at most kSelfReplyCap bytes of body.
qy::http::ClientResult<qy::http::ClientResponse> self_call(const SelfCall& call);

// The first `keep` bytes of the answer's body (the rest is not read); an
// empty text when the call fails.
std::string self_call_head(const SelfCall& call, std::size_t keep);

// The caller's credentials to pass on to the base URL: "authorization",
// "x-agent-token" and "cookie", only when the base names a loopback host,
// so they never leave this machine.
qy::http::HeaderPairs forwarded_credentials(const std::map<std::string, std::string>& caller,
                                            std::string_view base);

// The deadline of every self-call; tests shorten it.
std::chrono::milliseconds self_call_timeout();
void set_self_call_timeout(std::chrono::milliseconds t);

}  // namespace quillory::mcp_server
