/*
 * Finds the agent a request acts for, or tells only whether it sends a credential. The request
 * overload of current_agent gathers three headers into Credentials, and the other tries them in
 * turn. A cookie or Bearer token that finds no agent falls through to the next header.
 */
#include "server/intake/identity.hpp"

#include "server/intake/accounts.hpp"
#include "server/intake/sessions.hpp"

namespace quillory::handlers {

std::optional<std::string> current_agent(const Credentials& creds, accounts::Sessions& sessions) {
  if (creds.cookie && visible_ascii(*creds.cookie)) {
    if (auto token = accounts::session_token(*creds.cookie))
      if (auto agent = sessions.lookup(*token)) return agent;
  }
  if (creds.authorization && visible_ascii(*creds.authorization)) {
    std::string_view v = *creds.authorization;
    // Both spellings are seven bytes long, so substr(7) is the bare token.
    if (v.size() >= 7 && (v.starts_with("Bearer ") || v.starts_with("bearer ")))
      if (auto agent = accounts::agent_for_token(v.substr(7))) return agent;
  }
  if (creds.agent_token && visible_ascii(*creds.agent_token))
    return accounts::agent_for_token(*creds.agent_token);
  return std::nullopt;
}

std::optional<std::string> current_agent(const qy::http::Request& req, accounts::Sessions& sessions) {
  Credentials c;
  c.cookie = req.header("cookie");
  c.authorization = req.header("authorization");
  c.agent_token = req.header("x-agent-token");
  return current_agent(c, sessions);
}

// Looks no token up: a session cookie counts even when current_agent finds no agent for it.
bool sends_credentials(const qy::http::Request& req) {
  if (auto cookie = req.header("cookie"); cookie && visible_ascii(*cookie) && accounts::session_token(*cookie))
    return true;
  if (auto auth = req.header("authorization"); auth && auth->size() > 7 &&
                                               (auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
    return true;
  return req.header("x-agent-token").has_value();
}

}  // namespace quillory::handlers
