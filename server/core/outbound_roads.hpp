// The paste server's use of the outbound pool's shares and reserve (see
// lib/http/outbound.hpp): the one share of the anonymous gateway and fetch
// roads, and the mark of the tool server's self-calls, which the App vouches
// for alongside signed-in agents.
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/outbound.hpp"
#include "lib/http/request.hpp"

namespace quillory::core {

// ANONYMOUS_FETCH_SHARE (a whole number, at least 1), else 64: how many
// anonymous gateway and fetch requests may wait on the outside at once.
// Read once; the share lives as long as the process.
qy::http::OutboundShare& anonymous_fetch_share();

// The header a self-call carries, and its per-process value (random, never
// logged, sent only to a loopback base).
inline constexpr std::string_view kSelfCallHeader = "X-Quillory-Self-Call";
const std::string& self_call_token();
// Whether the request carries this process's self-call token.
bool is_self_call(const qy::http::Request& req);

}  // namespace quillory::core
