/*
 * Sessions live in one map from token to agent and expiry, guarded by one mutex; issue() and
 * lookup() read the clock and hand over to their _at versions. An entry leaves the table when it
 * is revoked, when a lookup meets it expired, or in the sweep that comes with each issue. The free
 * functions at the end deal with cookie text and BASE_URL and never touch the table.
 */
#include "server/intake/sessions.hpp"

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/intake/accounts.hpp"

namespace quillory::accounts {

std::string Sessions::issue(std::string_view agent) { return issue_at(agent, Clock::now()); }

std::optional<std::string> Sessions::lookup(std::string_view token) {
  return lookup_at(token, Clock::now());
}

std::string Sessions::issue_at(std::string_view agent, Clock::time_point now) {
  std::string token = random_hex(32);
  std::string name = normalise_name(agent);
  std::lock_guard lock(mu_);
  // The sweep visits the whole table under the lock, so an issue costs time in proportion to the
  // sessions held. An expiry equal to now goes too, in step with lookup_at.
  std::erase_if(table_, [now](const auto& kv) { return kv.second.expiry <= now; });
  table_[token] = Entry{std::move(name), now + kSessionLifetime};
  return token;
}

std::optional<std::string> Sessions::lookup_at(std::string_view token, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = table_.find(std::string(token));
  if (it == table_.end()) return std::nullopt;
  if (now < it->second.expiry) return it->second.agent;
  table_.erase(it);
  return std::nullopt;
}

void Sessions::revoke(std::string_view token) {
  std::lock_guard lock(mu_);
  table_.erase(std::string(token));
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::optional<std::string> session_token(std::string_view header) {
  std::size_t start = 0;
  // start may equal the size, for an empty header or after a trailing ';': that last piece is
  // empty and skipped, and end + 1 then ends the loop.
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view piece = header.substr(start, end - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      if (qy::text::trim(piece.substr(0, eq)) == kSessionCookie)
        return std::string(qy::text::trim(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string session_set_cookie(std::string_view token, bool secure) {
  return fmt::format("jolv_session={}; Path=/; HttpOnly;{} SameSite=Lax; Max-Age=604800", token,
                     secure ? " Secure;" : "");
}

std::string session_clear_cookie(bool secure) {
  return secure ? "jolv_session=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0" : std::string(kSessionClearCookie);
}

bool secure_cookies(const qy::cli::EnvLookup& env) {
  auto base = env("BASE_URL");
  if (!base) return false;
  const std::string_view b = qy::text::trim(*base);
  return b.size() > 8 && qy::text::ascii_lower(b.substr(0, 8)) == "https://";
}

}  // namespace quillory::accounts
