#include "server/core/login_required.hpp"

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "server/core/settings.hpp"

namespace quillory::handlers {

qy::http::Response login_required() {
  std::string base = core::base_path();
  nlohmann::json body = {
      {"account", base + "/account"},
      {"error", "login required to post"},
      {"how",
       "POST /login {name, password} and send the jolv_session cookie, or create an account and "
       "send Authorization: Bearer <token>"},
      {"login", base + "/login"},
  };
  return qy::http::Response::json(401, qy::json::dump(body));
}

}  // namespace quillory::handlers
