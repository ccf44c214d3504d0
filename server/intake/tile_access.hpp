// Who may run tiles and the guarded mutations: the deployment token
// (JOLV_TILE_PUBLISH_TOKEN, read at every check), a tile session cookie
// signed with it, an account's agent token as a bearer token, or a live
// account session cookie from the session table registered at start-up. The
// header "x-agent-token" is not read here. Also who may publish mount
// documents: a direct loopback caller presenting the deployment token.
//
// Tile sessions are not stored: the cookie carries its expiry and an
// HMAC-SHA256 of it keyed with the deployment token, so changing the token
// ends every tile session at once.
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
inline constexpr std::string_view kTileSessionCookie = "jolv_tile_session";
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

inline constexpr std::string_view kPublishDisabled =
    "publishing is disabled: set JOLV_TILE_PUBLISH_TOKEN in the host's environment, or drop a "
    "*.json document in a mount directory (also picked up without a restart)";
inline constexpr std::string_view kPublishTokenMismatch =
    "x-tile-token did not match JOLV_TILE_PUBLISH_TOKEN";

// The deployment token: unset, not UTF-8 or empty give none; never trimmed.
std::optional<std::string> deployment_token();

// 64 lower-case hex digits: HMAC-SHA256 keyed with the secret over a fixed
// label, a zero byte and the expiry in decimal.
std::string session_mac(std::string_view secret, std::int64_t expires);

struct LoginCookie {
  std::string set_cookie;  // the whole "set-cookie" value
  std::int64_t expires = 0;
};
// A new tile session valid for kTileSessionLifetime seconds.
LoginCookie login_cookie();

// Holds the account session table; set once (later calls are ignored).
void set_agents(std::shared_ptr<accounts::Sessions> sessions);
std::shared_ptr<accounts::Sessions> agents();

// The trimmed value of the first cookie of that name over all headers;
// headers holding anything but tab and visible ASCII are skipped.
std::optional<std::string> cookie_named(const std::vector<std::string_view>& cookie_headers,
                                        std::string_view name);

// The right that only the deployment token gives: "x-tile-token" equal to
// it, or a tile session cookie signed with it (never an account's token or
// session, since registration is open). Its expiry, or none.
std::optional<std::int64_t> deployment_grant(const CallerHeaders& headers);
std::optional<std::int64_t> deployment_grant(const qy::http::Request& req);

// The expiry (Unix seconds) of the right found, or the 401 refusal.
std::expected<std::int64_t, Refusal> session_allowed(const CallerHeaders& headers);
std::expected<std::int64_t, Refusal> session_allowed(const qy::http::Request& req);

// Publishing: 503 without a deployment token; 403 unless the connection's
// peer is loopback (127.0.0.0/8 or ::1, not a mapped address) and the
// request carries no Forwarded, X-Forwarded-For or X-Real-IP header (behind
// the local reverse proxy every caller looks loopback); 401 unless the first
// "x-tile-token" equals the token.
std::expected<void, Refusal> publish_allowed(const qy::http::Request& req);

// True for 127.0.0.0/8 in dotted form and exactly "::1".
bool loopback_peer(std::string_view address);

}  // namespace quillory::tile_host
