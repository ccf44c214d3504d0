// Calls of the tool server to the paste server's own routes, at BASE_URL:
// the one setting that names where this server is reached, for public
// links and for these calls alike.
//
// Where BASE_URL names this server itself, a call runs its route
// in-process on the caller's thread (set_own_app): it takes no connection
// and no request thread, so tool calls never wait on the pools they would
// fill, and the route's work takes its shares as every request does. The
// route that makes them (POST "/mcp") runs on the request pool as others
// do; a call that goes out over HTTP lends its thread to the outbound-wait
// pool while it waits (OutboundWait) and stops when its client has gone.
//
// Every call follows redirects (at most 10) and has a reply cap. Over HTTP
// it also ignores proxy variables and has a whole-exchange deadline (30 s
// by default). Calls to a loopback base, and every in-process call, carry
// the process's self-call mark (server/core/outbound_roads.hpp), so the
// routes they reach may use the outbound reserve. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "lib/http/client.hpp"
#include "lib/http/router.hpp"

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

// The server's own chain, once it serves (null: none). A call whose URL
// is this server's own (the address it bound, or a loopback BASE_URL on
// its port) then runs the route in-process on the calling thread, so the
// tool server takes no connection or request thread of its own and its
// work counts in the shares of everything else; other URLs go out over
// HTTP.
void set_own_app(const qy::http::App* app);

// The deadline of every self-call; tests shorten it.
std::chrono::milliseconds self_call_timeout();
void set_self_call_timeout(std::chrono::milliseconds t);

}  // namespace quillory::mcp_server
