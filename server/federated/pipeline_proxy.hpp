// The pipeline API proxy: browser calls under "/pipeline-api/" and "/run"
// passed to the pipeline front on this host (http://127.0.0.1:8091) with
// the deployment token as its bearer token.
//
// Only callers holding the deployment token's own right get through: the
// token in "x-tile-token" or a tile session signed with it. An account's
// token or session is not enough (registration is open), since the front
// starts runs and decides approvals with what the proxy adds.
//
// The caller's method, content type and body go on; nothing else of the
// request. The answer's status, content type and body come back, each
// with "cache-control: no-store". Redirects of the front are followed (its
// form pages answer 303; the follow-up GET has no body and no content
// type), at most 10. A tail that could leave "/api/" is refused with 400.
// 120 s per call, a reply cap, on the outbound pool. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/intake/tile_access.hpp"

namespace quillory::pipeline_proxy {

inline constexpr std::string_view kUpstreamBase = "http://127.0.0.1:8091";
inline constexpr std::size_t kReplyCap = 64 * 1024 * 1024;
inline constexpr std::string_view kNoToken =
    "the pipeline front has no token: set JOLV_TILE_PUBLISH_TOKEN on the pastebin";
inline constexpr std::string_view kNeedsDeploymentRight =
    "the pipeline front acts with the deployment token: send it as x-tile-token or log in for a tile "
    "session (POST /api/tiles/login); an account login is not enough";

// The 401 of a caller with no identity at all: what the proxy wants, which
// is more than the login the tile routes ask for.
inline constexpr std::string_view kNoDeploymentIdentity =
    "the pipeline front acts with the deployment token: send it as x-tile-token or log in with it for a tile "
    "session (POST /api/tiles/login); an account login is not enough";
inline constexpr std::string_view kNoTokenYet =
    "; this server has no deployment token yet, so nothing passes: set JOLV_TILE_PUBLISH_TOKEN on the pastebin";

inline constexpr std::string_view kBadTail =
    "the pipeline path must not hold \".\" or \"..\" segments, a backslash or a NUL byte";

// The base and time limit in force; tests point them at a stand-in.
std::string upstream_base();
std::chrono::milliseconds upstream_timeout();
void set_upstream_for_tests(std::string base, std::chrono::milliseconds timeout);

// Whether a decoded tail stays under "/api/": no "." or ".." segment (the
// front, or the client, would resolve it: "..%2Fadmin" reached "/admin"),
// no backslash, no NUL. Leading "/" are dropped first.
bool passable_tail(std::string_view tail);
// base + "/api/" + tail (leading "/" removed, path-encoded) + "?" + query.
std::string upstream_url(std::string_view tail, std::string_view query);
// base + "/" + "?" + query.
std::string run_url(std::string_view query);

// The refusal's status (outside 100..999: 401), no-store, {"error": message}.
qy::http::Response refuse(const tile_host::Refusal& refusal);
// The checks, then the call and its answer.
qy::http::Response forward(qy::http::Request& req, const std::string& url);

// What forward() refuses from the head alone (the caller's rights, the
// token, and for the proxy its tail), asked before the body is read;
// nothing lets the request on.
std::optional<qy::http::Response> refuse_early(const qy::http::Request& req);
std::optional<qy::http::Response> refuse_proxy_early(const qy::http::Request& req);

// Route bodies of "/pipeline-api/{tail:.*}" and "/run" (GET and POST).
qy::http::Response proxy(qy::http::Request& req);
qy::http::Response run(qy::http::Request& req);

}  // namespace quillory::pipeline_proxy
