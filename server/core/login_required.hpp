// The one 401 answer of routes that need an identified agent. It lives here
// so that folders below the account tables (the IPFS routes) answer exactly
// as the posting routes do; who the agent is stays with server/intake.
// Thread-safety: safe from any thread (reads BASE_PATH at each call).
#pragma once

#include "lib/http/response.hpp"

namespace quillory::handlers {

// 401 {"account","error","how","login"} for anonymous posters.
qy::http::Response login_required();
// The same 401 for a caller whose agent token or login cookie names no
// agent any more (a later login replaced the token, or the session ended):
// its error says so and what to do.
qy::http::Response credentials_not_current();

}  // namespace quillory::handlers
