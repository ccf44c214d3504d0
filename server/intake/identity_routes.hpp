// The login, logout, account and agent routes, and their rows in the route
// table. Handlers read BASE_PATH at every request for links and redirects;
// the session table comes from the shared state. Safe on every worker
// thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/http/body.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::core {
class RouteSink;
}
namespace quillory::accounts {
class Sessions;
}
namespace quillory::pacing {
class LoginPacing;
class RegistrationPacing;
}

namespace quillory::handlers {

// The credentials of a login or an account creation.
struct LoginForm {
  std::string name;
  std::string password;
};
std::expected<LoginForm, std::string> read_login_json(std::string_view text);
std::expected<LoginForm, std::string> read_login_form(const qy::http::Pairs& pairs);

qy::http::Response login_page(qy::http::Request& req);
// Logins and registrations are paced (pacing.hpp): a held try is answered
// 429 with Retry-After before any password is checked.
qy::http::Response login_submit(qy::http::Request& req, accounts::Sessions& sessions, pacing::LoginPacing& pacing);
qy::http::Response api_login(qy::http::Request& req, pacing::LoginPacing& pacing);
qy::http::Response logout(qy::http::Request& req, accounts::Sessions& sessions);
qy::http::Response whoami(qy::http::Request& req, accounts::Sessions& sessions);

qy::http::Response account_page(qy::http::Request& req);
qy::http::Response account_create(qy::http::Request& req, pacing::RegistrationPacing& pacing);
qy::http::Response api_account(qy::http::Request& req, pacing::RegistrationPacing& pacing);
qy::http::Response agents_page(qy::http::Request& req);

// Binds the nine rows above to the route table.
void register_identity_routes(core::RouteSink& sink);

}  // namespace quillory::handlers
