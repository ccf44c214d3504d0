// Who is acting for a request: the session cookie, then an
// "Authorization: Bearer" agent token, then an "x-agent-token" header; and
// the one 401 answer of routes that need an agent. Also names the server's
// base path reader (BASE_PATH, read at every call), the prefix of every link
// and redirect of the account pages.
//
// Thread-safety: all functions may be called from any worker thread; the
// session table locks itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/response.hpp"
#include "lib/text/text.hpp"
#include "server/core/login_required.hpp"
#include "server/core/settings.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::handlers {

// The first value of each credential header, as received (none when absent).
struct Credentials {
  std::optional<std::string_view> cookie;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> agent_token;
};

// The agent the request acts for, or none; never fails. A header holding
// anything but tab or visible ASCII (space to tilde) is ignored.
std::optional<std::string> current_agent(const Credentials& creds, accounts::Sessions& sessions);
std::optional<std::string> current_agent(const qy::http::Request& req, accounts::Sessions& sessions);

// Whether the request sends an agent credential at all: an
// "Authorization: Bearer" token, an X-Agent-Token or a login session cookie.
bool sends_credentials(const qy::http::Request& req);

// login_required(), the 401 for anonymous posters, is declared in
// server/core/login_required.hpp, so that the IPFS routes give the same answer.

// BASE_PATH as set (empty when unset or not UTF-8).
using core::base_path;

// Tab or 0x20..0x7E only.
using qy::text::visible_ascii;

}  // namespace quillory::handlers
