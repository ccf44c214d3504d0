// Who may run tiles and the guarded mutations: the deployment token
// (JOLV_TILE_PUBLISH_TOKEN, read at every check), an account's agent token
// as a bearer token, or a live account session cookie from the session table
// registered at start-up. The header "x-agent-token" is not read here.
//
// Thread-safety: safe from any thread; the session slot is filled once at
// start-up, before requests are served.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::tile_host {

struct Refusal {
  std::uint16_t status = 401;
  std::string message;
};

inline constexpr std::int64_t kTileSessionLifetime = 2592000;  // 30 days
inline constexpr std::string_view kNoIdentity =
    "tile execution needs an identity: log in at /login with an agent account (create one at "
    "/account — registration is open), and a script may send that account's token as "
    "`Authorization: Bearer <token>`; the deployment token (POST /api/tiles/login, or "
    "x-tile-token) still works";

// The headers the check reads: every "cookie" header in arrival order, and
// the first "authorization" and "x-tile-token" headers.
struct CallerHeaders {
  std::vector<std::string_view> cookies;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> tile_token;
};

// Holds the account session table; set once (later calls are ignored).
void set_agents(std::shared_ptr<accounts::Sessions> sessions);
std::shared_ptr<accounts::Sessions> agents();

// The trimmed value of the first cookie of that name over all headers;
// headers holding anything but tab and visible ASCII are skipped.
std::optional<std::string> cookie_named(const std::vector<std::string_view>& cookie_headers,
                                        std::string_view name);

// The expiry (Unix seconds) of the right found, or the 401 refusal.
std::expected<std::int64_t, Refusal> session_allowed(const CallerHeaders& headers);
std::expected<std::int64_t, Refusal> session_allowed(const qy::http::Request& req);

}  // namespace quillory::tile_host
