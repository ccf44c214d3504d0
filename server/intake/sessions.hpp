// Browser login sessions: an in-memory table from session token to (agent,
// expiry), seven days from issue, plus reading the "jolv_session" cookie from
// a Cookie header. Nothing is written to disk: a restart ends every session.
//
// Thread-safety: one table is shared by every request worker (and the tile
// host); each call holds the table's single lock only for its own map
// operation. Tokens are drawn and the clock read before locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/cli/cli.hpp"

namespace quillory::accounts {

inline constexpr std::string_view kSessionCookie = "jolv_session";
inline constexpr std::chrono::seconds kSessionLifetime{604800};

class Sessions {
 public:
  using Clock = std::chrono::system_clock;

  // A new 64-hex token for the (trimmed, lower-cased) agent. Expired entries
  // are purged first.
  std::string issue(std::string_view agent);
  // The agent of a live session (now strictly before expiry); an expired
  // entry met here is removed.
  std::optional<std::string> lookup(std::string_view token);
  void revoke(std::string_view token);

  // The same with an explicit clock reading, for tests.
  std::string issue_at(std::string_view agent, Clock::time_point now);
  std::optional<std::string> lookup_at(std::string_view token, Clock::time_point now);

  std::size_t size() const;

 private:
  struct Entry {
    std::string agent;
    Clock::time_point expiry;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
};

// The trimmed value of the first ";"-separated piece whose trimmed name is
// exactly "jolv_session" (possibly empty); pieces without "=" are skipped.
std::optional<std::string> session_token(std::string_view cookie_header);

// Set-Cookie texts of login and logout; `secure` adds "Secure", so the
// browser sends the session over https only.
std::string session_set_cookie(std::string_view token, bool secure = false);
inline constexpr std::string_view kSessionClearCookie =
    "jolv_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
std::string session_clear_cookie(bool secure);
// Whether the cookie is to be Secure: BASE_URL (read at each call) is an
// https URL.
bool secure_cookies(const qy::cli::EnvLookup& env = qy::cli::process_env);

}  // namespace quillory::accounts
