#include "server/intake/tile_access.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"

namespace quillory::tile_host {
namespace {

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
  return s < 0 ? 0 : s;
}

// Unset, not UTF-8 or empty: no deployment token. Used exactly as set.
std::optional<std::string> deployment_token() {
  const char* v = std::getenv("JOLV_TILE_PUBLISH_TOKEN");
  if (!v || !*v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::int64_t grant_for_agent(const std::string& agent) {
  logger().info("tile execution authorised for agent {}", agent);
  return now_seconds() + kTileSessionLifetime;
}

}  // namespace

void set_agents(std::shared_ptr<accounts::Sessions> sessions) {
  std::lock_guard lock(agents_mu);
  if (!AGENTS) AGENTS = std::move(sessions);
}

std::shared_ptr<accounts::Sessions> agents() {
  std::lock_guard lock(agents_mu);
  return AGENTS;
}

std::optional<std::string> cookie_named(const std::vector<std::string_view>& headers,
                                        std::string_view name) {
  for (std::string_view h : headers) {
    if (!handlers::visible_ascii(h)) continue;
    std::size_t start = 0;
    while (start <= h.size()) {
      std::size_t end = h.find(';', start);
      if (end == std::string_view::npos) end = h.size();
      std::string_view piece = h.substr(start, end - start);
      start = end + 1;
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (qy::text::trim(piece.substr(0, eq)) == name)
        return std::string(qy::text::trim(piece.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::expected<std::int64_t, Refusal> session_allowed(const CallerHeaders& req) {
  if (auto deploy = deployment_token()) {
    if (req.tile_token && handlers::visible_ascii(*req.tile_token) &&
        req.tile_token->size() == deploy->size() &&
        qy::crypto::constant_time_equal(*req.tile_token, *deploy))
      return now_seconds() + kTileSessionLifetime;
    // The signed tile-session cookie joins here with the tile session routes.
  }
  if (req.authorization && handlers::visible_ascii(*req.authorization)) {
    std::string_view v = qy::text::trim(*req.authorization);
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
  CallerHeaders h;
  h.cookies = req.headers.all("cookie");
  h.authorization = req.header("authorization");
  h.tile_token = req.header("x-tile-token");
  return session_allowed(h);
}

}  // namespace quillory::tile_host
