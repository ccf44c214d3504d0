/*
 * Builds the 401 answers for callers with no current identity. Both go through refused(), so they
 * differ only in the error text.
 */
#include "server/core/login_required.hpp"

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "server/core/settings.hpp"

namespace quillory::handlers {

namespace {

// The base path goes before both addresses, so they hold for a server under a path too: with
// "/site", login is "/site/login".
qy::http::Response refused(std::string_view error) {
  std::string base = core::base_path();
  nlohmann::json body = {
      {"account", base + "/account"},
      {"error", error},
      {"how",
       "POST /login {name, password} and send the jolv_session cookie, or create an account and "
       "send Authorization: Bearer <token>"},
      {"login", base + "/login"},
  };
  return qy::http::Response::json(401, qy::json::dump(body));
}

}  // namespace

qy::http::Response login_required() { return refused("login required to post"); }

qy::http::Response credentials_not_current() {
  return refused(
      "the agent token or login cookie sent names no agent now: each POST /api/login replaces the agent's token "
      "(the one before stops working) and logging out ends a session; log in again and send the new token");
}

}  // namespace quillory::handlers
