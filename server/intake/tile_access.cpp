/*
 * Decides whether a caller may run tiles or publish, using request headers, the peer address and
 * the deployment token from the environment. A tile check tries deployment_grant first, then a
 * bearer token, then the account session cookie; the first success wins and yields an expiry in
 * Unix seconds. session_mac both signs cookies and verifies them, so a change to it invalidates
 * cookies already issued. Publishing takes a separate path that accepts neither cookies nor
 * accounts. The account session table is shared behind a mutex, and until set_agents fills it,
 * account cookies grant nothing.
 */
#include "server/intake/tile_access.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"

namespace quillory::tile_host {
namespace {

// Built on first use, so it does not depend on the initialisation order of statics in other source
// files.
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::tile_host"};
  return log;
}

std::mutex agents_mu;
std::shared_ptr<accounts::Sessions> AGENTS;  // guarded by agents_mu

std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 counts as 0, so an expiry of zero or below is always in the past.
  return s < 0 ? 0 : s;
}

// Fixed for minting and checking; 17 bytes.
constexpr std::string_view kMacLabel = "jolv-tile-session";
static_assert(kMacLabel.size() == 17);

// The length is compared first and may end the check early; the contents are then compared without
// stopping at the first difference.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && qy::crypto::constant_time_equal(given, expected);
}

// One optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> read_expiry(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // The sign was taken off by hand because from_chars rejects a leading '+'. A minus is put back
  // before parsing, not applied afterwards, so the lowest 64-bit value still fits.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Twenty nines pass the digit loop but overflow here, and give none instead of a clamped number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The expiry of a sound, unexpired tile cookie signed with token.
std::optional<std::int64_t> tile_cookie_expiry(std::string_view value, const std::string& token) {
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto expiry = read_expiry(value.substr(0, dot));
  if (!expiry) return std::nullopt;
  std::string_view mac = qy::text::trim(value.substr(dot + 1));
  // The MAC is recomputed from the parsed number, not from the cookie's text, so "+1700000000" is
  // checked against the MAC of "1700000000". Only the MAC is trimmed; a space in the expiry part
  // already failed in read_expiry.
  if (!same_secret(mac, session_mac(token, *expiry))) return std::nullopt;
  // A cookie whose expiry equals the current second is already refused.
  if (*expiry <= now_seconds()) return std::nullopt;
  return expiry;
}

// Each call counts a full lifetime from now, so an account's grant moves forward with every check,
// unlike a tile cookie's fixed expiry.
std::int64_t grant_for_agent(const std::string& agent) {
  logger().info("tile execution authorised for agent {}", agent);
  return now_seconds() + kTileSessionLifetime;
}

}  // namespace

std::optional<std::string> deployment_token() {
  const char* v = std::getenv("JOLV_TILE_PUBLISH_TOKEN");
  if (!v || !*v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  // Copied because the buffer behind getenv may change when the environment is modified.
  return std::string(v);
}

std::string session_mac(std::string_view secret, std::int64_t expires) {
  std::string msg(kMacLabel);
  // Appended as a single char, since a zero byte inside a C string literal would end it. For
  // expiry 1700000000 the message is 17 + 1 + 10 = 28 bytes.
  msg += '\0';
  msg += std::to_string(expires);
  return qy::crypto::hex_encode(qy::crypto::hmac_sha256(secret, msg));
}

LoginCookie login_cookie() {
  std::string token = deployment_token().value_or("");
  std::int64_t expires = now_seconds() + kTileSessionLifetime;
  std::string value = fmt::format("{}.{}", expires, session_mac(token, expires));
  // Max-Age only tells the browser when to drop the cookie; the server relies on the signed expiry
  // inside the value. Both use the same lifetime and should change together.
  return {fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", kTileSessionCookie,
                      value, kTileSessionLifetime),
          expires};
}

void set_agents(std::shared_ptr<accounts::Sessions> sessions) {
  std::lock_guard lock(agents_mu);
  // Only a filled slot blocks later calls: passing null first leaves it open for a real table.
  if (!AGENTS) AGENTS = std::move(sessions);
}

std::shared_ptr<accounts::Sessions> agents() {
  std::lock_guard lock(agents_mu);
  // Returns a shared owner, so the table stays alive for the caller after the lock is released.
  return AGENTS;
}

std::optional<std::string> cookie_named(const std::vector<std::string_view>& headers,
                                        std::string_view name) {
  for (std::string_view h : headers) {
    if (!handlers::visible_ascii(h)) continue;
    std::size_t start = 0;
    // start moves to one past the separator, so the last piece leaves it at size + 1 and ends the
    // loop. For "a=b" (size 3), end is 3 and start becomes 4.
    while (start <= h.size()) {
      std::size_t end = h.find(';', start);
      if (end == std::string_view::npos) end = h.size();
      std::string_view piece = h.substr(start, end - start);
      start = end + 1;
      auto eq = piece.find('=');
      // A piece without '=' is skipped, not treated as a cookie with an empty value. Only the
      // first '=' splits, so later ones stay in the value.
      if (eq == std::string_view::npos) continue;
      if (qy::text::trim(piece.substr(0, eq)) == name)
        return std::string(qy::text::trim(piece.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

// The header is tried before the cookie and earns a full lifetime from now, while a cookie keeps
// its own expiry. With no deployment token neither is examined.
std::optional<std::int64_t> deployment_grant(const CallerHeaders& req) {
  auto deploy = deployment_token();
  if (!deploy) return std::nullopt;
  if (req.tile_token && handlers::visible_ascii(*req.tile_token) && same_secret(*req.tile_token, *deploy))
    return now_seconds() + kTileSessionLifetime;
  // A malformed, forged or expired cookie is passed over: other ways may grant.
  if (auto value = cookie_named(req.cookies, kTileSessionCookie))
    if (auto expiry = tile_cookie_expiry(*value, *deploy)) return *expiry;
  return std::nullopt;
}

namespace {
// The fields are views into the request, so the result must not outlive it.
CallerHeaders caller_headers(const qy::http::Request& req) {
  CallerHeaders h;
  h.cookies = req.headers.all("cookie");
  h.authorization = req.header("authorization");
  h.tile_token = req.header("x-tile-token");
  return h;
}
}  // namespace

std::optional<std::int64_t> deployment_grant(const qy::http::Request& req) {
  return deployment_grant(caller_headers(req));
}

// A credential that fails is not an error in itself: control falls through to the next kind, and
// the refusal comes only when all have failed. Account lookups are therefore reached only without
// a deployment grant.
std::expected<std::int64_t, Refusal> session_allowed(const CallerHeaders& req) {
  if (auto grant = deployment_grant(req)) return *grant;
  if (req.authorization && handlers::visible_ascii(*req.authorization)) {
    std::string_view v = qy::text::trim(*req.authorization);
    // Just these two spellings of the scheme are accepted; both are 7 characters with the space,
    // which is the offset cut off below.
    if (v.starts_with("Bearer ") || v.starts_with("bearer ")) {
      std::string_view token = qy::text::trim(v.substr(7));
      if (!token.empty())
        if (auto agent = accounts::agent_for_token(token)) return grant_for_agent(*agent);
    }
  }
  if (auto value = cookie_named(req.cookies, accounts::kSessionCookie)) {
    if (auto table = agents())
      if (auto agent = table->lookup(*value)) return grant_for_agent(*agent);
  }
  return std::unexpected(Refusal{401, std::string(kNoIdentity)});
}

std::expected<std::int64_t, Refusal> session_allowed(const qy::http::Request& req) {
  return session_allowed(caller_headers(req));
}

bool loopback_peer(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Peer and proxy headers are judged before the token, so a remote caller gets the locality refusal
// even with the right token. The mere presence of a forwarding header refuses, whatever its value.
std::expected<void, Refusal> publish_allowed(const qy::http::Request& req) {
  auto deploy = deployment_token();
  if (!deploy) return std::unexpected(Refusal{501, std::string(kPublishDisabled)});
  std::string peer = req.peer_address.empty() ? "None" : fmt::format("Some({})", req.peer_address);
  if (req.peer_address.empty() || !loopback_peer(req.peer_address))
    return std::unexpected(Refusal{
        403, fmt::format("publishing is a local act: peer {} is not loopback (a published "
                         "document can name an exec provider)",
                         peer)});
  // Behind the local reverse proxy every caller arrives from loopback: a
  // forwarded request is not a local act.
  for (std::string_view h : {"forwarded", "x-forwarded-for", "x-real-ip"})
    if (req.header(h))
      return std::unexpected(Refusal{
          403, fmt::format("publishing is a local act: the request came through a proxy ({} "
                           "header), so peer {} does not show the caller (a published document "
                           "can name an exec provider)",
                           h, peer)});
  std::string_view given = req.header("x-tile-token").value_or("");
  // Blanking an unreadable header is enough to refuse it, because deployment_token never returns
  // an empty token. The value is not trimmed, so a leading space is a mismatch.
  if (!handlers::visible_ascii(given)) given = {};
  if (!same_secret(given, *deploy))
    return std::unexpected(Refusal{401, std::string(kPublishTokenMismatch)});
  return {};
}

}  // namespace quillory::tile_host
