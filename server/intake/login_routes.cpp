// Browser login and logout (form posts, the session cookie, redirects), the
// script login that hands out a fresh agent token, and "who am I".
#include <nlohmann/json.hpp>

#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/intake/account_pages.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/pacing.hpp"
#include "server/intake/sessions.hpp"

namespace quillory::handlers {
namespace {

using qy::http::Request;
using qy::http::Response;

// Built once, on first use, and shared by the JSON and the form reader, so that both kinds of body
// must bring the same two fields.
const qy::json::Record<LoginForm>& login_record() {
  static const qy::json::Record<LoginForm> r{"LoginForm",
                                             {
                                                 qy::json::required("name", &LoginForm::name),
                                                 qy::json::required("password", &LoginForm::password),
                                             }};
  return r;
}

Response json_answer(int status, const nlohmann::json& body) {
  return Response::json(status, qy::json::dump(body));
}

Response error_answer(int status, std::string_view message) {
  return json_answer(status, nlohmann::json{{"error", std::string(message)}});
}

// A Held of 1 and "from this address" reads "too many failed logins from this address: try again
// in 1 second".
std::string held_text(const pacing::Held& held) {
  return "too many failed logins " + std::string(held.what) + ": try again in " + std::to_string(held.retry_after) +
         (held.retry_after == 1 ? " second" : " seconds");
}

}  // namespace

std::expected<LoginForm, std::string> read_login_json(std::string_view text) {
  return login_record().read(text);
}

std::expected<LoginForm, std::string> read_login_form(const qy::http::Pairs& pairs) {
  return login_record().read_form(pairs);
}

// login_submit redirects here after a wrong password, with its message in err.
Response login_page(Request& req) {
  std::string base = base_path();
  return Response::html(200, login_page_html(base, req.query_value("msg").value_or(""),
                                             req.query_value("err").value_or("")));
}

// The order is begin(), verify(), succeeded(): a held try returns before the password is looked
// at, and only a right password takes back what begin() counted.
Response login_submit(Request& req, accounts::Sessions& sessions, pacing::LoginPacing& pacing) {
  auto form = qy::http::form_body<LoginForm>(req, read_login_form);
  if (!form) return std::move(form.error());
  std::string base = base_path();
  const std::string client = pacing.client(req);
  if (auto held = pacing.begin(form->name, client)) {
    Response r = Response::html(429, login_page_html(base, "", held_text(*held)));
    r.set_header("Retry-After", std::to_string(held->retry_after));
    return r;
  }
  // begin() counted the guess as a failure already.
  if (!accounts::verify(form->name, form->password))
    return Response::redirect(base + "/login?err=wrong%20name%20or%20password");
  // Needs the name and client that begin() got; with others, the counted guess would stay on
  // record against this login.
  pacing.succeeded(form->name, client);
  // The session belongs to the normalised name, not to the spelling typed into the form.
  std::string token = sessions.issue(accounts::normalise_name(form->name));
  Response r = Response::redirect(base + "/");
  r.header("Set-Cookie", accounts::session_set_cookie(token, accounts::secure_cookies()));
  return r;
}

// Takes the same pacing steps as login_submit, against the same counts, but hands out an agent
// token and sets no cookie.
Response api_login(Request& req, pacing::LoginPacing& pacing) {
  auto form = qy::http::json_body<LoginForm>(req, read_login_json);
  if (!form) return std::move(form.error());
  const std::string client = pacing.client(req);
  if (auto held = pacing.begin(form->name, client)) {
    Response r = json_answer(429, nlohmann::json{{"error", held_text(*held)}, {"retry_after", held->retry_after}});
    r.set_header("Retry-After", std::to_string(held->retry_after));
    return r;
  }
  if (!accounts::verify(form->name, form->password)) return error_answer(401, "wrong name or password");
  pacing.succeeded(form->name, client);
  std::string name = accounts::normalise_name(form->name);
  // Rotated only after verify() has passed, so a wrong password leaves the agent's token alone.
  // When this fails, the 500 comes after succeeded(): the guesses are forgotten already.
  auto token = accounts::rotate_token(name);
  if (!token) return error_answer(500, token.error());
  // "header" is a literal pattern that shows the caller how to send the token; the value itself is
  // under "token".
  return json_answer(200, nlohmann::json{{"agent", name},
                                         {"header", "Authorization: Bearer <token>"},
                                         {"token", *token}});
}

// The redirect and the clearing cookie are the same whether or not the request carried a session,
// so logging out twice does no harm.
Response logout(Request& req, accounts::Sessions& sessions) {
  if (auto cookie = req.header("cookie"); cookie && visible_ascii(*cookie))
    if (auto token = accounts::session_token(*cookie)) sessions.revoke(*token);
  Response r = Response::redirect(base_path() + "/");
  r.header("Set-Cookie", accounts::session_clear_cookie(accounts::secure_cookies()));
  return r;
}

// An anonymous request gets 200 with a null agent, not a 401.
Response whoami(Request& req, accounts::Sessions& sessions) {
  auto agent = current_agent(req, sessions);
  return json_answer(200, nlohmann::json{{"agent", agent ? nlohmann::json(*agent) : nlohmann::json()}});
}

}  // namespace quillory::handlers
