// Account creation (form and JSON) and the account and agents pages; the
// identity rows of the route table are bound here too.
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/routes.hpp"
#include "server/intake/account_pages.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/pacing.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {
namespace {

using qy::http::Request;
using qy::http::Response;

// Serialises through qy::json::dump, so success, refusal and failure in api_account all leave by
// the same writer.
Response json_answer(int status, const nlohmann::json& body) {
  return Response::json(status, qy::json::dump(body));
}

// Both creation roads word a refusal through this, so the page and the JSON body agree. A
// retry_after of 1 ends in "1 second", while 30 ends in "30 seconds".
std::string held_text(const pacing::Held& held) {
  return "too many registrations " + std::string(held.what) + ": try again in " + std::to_string(held.retry_after) +
         (held.retry_after == 1 ? " second" : " seconds");
}

}  // namespace

// The messages arrive in the query because account_create answers a failure with a redirect to
// this page, carrying the text as "err". An absent parameter becomes an empty string, which the
// page shows as no block.
Response account_page(Request& req) {
  return Response::html(200, account_page_html(base_path(), req.query_value("msg").value_or(""),
                                               req.query_value("err").value_or("")));
}

namespace {

// For an error of accounts::create that is the file's ("cannot open {path}:
// {why}", "cannot write {path}: {why}"): what happened, without the path.
std::optional<std::string> store_fault(const std::string& error) {
  // The path is worked out again and must equal the one accounts::create used, since the match
  // below is on the whole prefix. The two verbs must also stay in step with the wording of
  // append_account in accounts.cpp.
  const std::string path = accounts::accounts_path().string();
  for (std::string_view verb : {"cannot open ", "cannot write "}) {
    const std::string head = std::string(verb) + path + ": ";
    // With a path of /s/accounts.jsonl, "cannot open /s/accounts.jsonl: Permission denied" becomes
    // "cannot open: Permission denied"; trim removes the blank that the verb carries for matching.
    if (error.starts_with(head)) return std::string(qy::text::trim(verb)) + ": " + error.substr(head.size());
  }
  // Errors about the name, the password or an existing account end here, which api_account takes
  // as the caller's mistake.
  return std::nullopt;
}

}  // namespace

// The order matters: an unreadable form is answered before pacing is asked, and pacing is asked
// before accounts::create, so a held client never costs the server the 120,000-round password
// hash.
Response account_create(Request& req, pacing::RegistrationPacing& pacing) {
  auto form = qy::http::form_body<LoginForm>(req, read_login_form);
  if (!form) return std::move(form.error());
  std::string base = base_path();
  if (auto held = pacing.attempt(pacing.client(req))) {
    Response r = Response::html(429, account_page_html(base, "", held_text(*held)));
    r.set_header("Retry-After", std::to_string(held->retry_after));
    return r;
  }
  auto created = accounts::create(form->name, form->password);
  // The error text holds spaces and quotes, as in "account 'bob' already exists", so it must be
  // percent-encoded to survive as one query value.
  if (!created)
    return Response::redirect(base + "/account?err=" + qy::text::percent_encode(created.error()));
  std::string note = "account '" + created->name + "' created — log in";
  // The new token is not passed on by this road. Only its digest is in the accounts file, so it
  // cannot be recovered later; rotate_token can only make another.
  return Response::redirect(base + "/login?msg=" + qy::text::percent_encode(note));
}

// Takes the same steps in the same order as account_create, but answers directly with a status and
// JSON instead of redirecting. The wait is given both in the body and in the Retry-After header,
// from the same value.
Response api_account(Request& req, pacing::RegistrationPacing& pacing) {
  auto form = qy::http::json_body<LoginForm>(req, read_login_json);
  if (!form) return std::move(form.error());
  if (auto held = pacing.attempt(pacing.client(req))) {
    Response r = json_answer(429, nlohmann::json{{"error", held_text(*held)}, {"retry_after", held->retry_after}});
    r.set_header("Retry-After", std::to_string(held->retry_after));
    return r;
  }
  std::string base = base_path();
  auto created = accounts::create(form->name, form->password);
  // create reports every failure as plain text, so the status is chosen from the wording: a file
  // error gives 500, anything else, such as a seven-character password, gives 400.
  if (!created) {
    // The accounts file refusing a line is this server's fault, not the caller's.
    if (auto why = store_fault(created.error()))
      return json_answer(500, nlohmann::json{{"error", "accounts cannot be stored here now: the accounts file "
                                                       "(JOLV_ACCOUNTS) " + *why}});
    return json_answer(400, nlohmann::json{{"error", created.error()}});
  }
  // The name is the stored lower-case form, so a request for "Bob" is answered with "bob". The
  // token is in clear only in this Created value, which makes this answer the caller's one chance
  // to keep it.
  return json_answer(200, nlohmann::json{
                              {"login", base + "/login"},
                              {"name", created->name},
                              {"note", "this token is shown once; send it as Authorization: Bearer <token>"},
                              {"token", created->token},
                          });
}

// Without an index the counts stay at zero and the page still lists the accounts.
Response agents_page(Request&) {
  std::string base = base_path();
  AuthorCounts counts;
  if (auto index = shared_index(spool_dir())) {
    index->for_each([&](const model::PasteIndex& rec) {
      // Trimming only decides whether the author is blank; the key is the text as stored. An
      // author of two spaces is therefore unauthored, while "bob" and "bob " are counted apart.
      if (qy::text::trim(rec.author).empty()) ++counts.unauthored;
      else ++counts.by_author[rec.author];
    });
  }
  return Response::html(200, agents_page_html(base, accounts::list_public(), counts));
}

void register_identity_routes(core::RouteSink& sink) {
  // The session table lives as long as the state; handlers hold the state.
  auto state = sink.state_handle();
  // The table is looked up through the state at each request, not when the rows are bound. The
  // handlers copy this lambda, and with it their own handle on the state.
  auto sessions = [state]() -> accounts::Sessions& { return *state->sessions; };
  // The form and the JSON roads share one set of pacing tables, made when
  // these rows are bound (once per server).
  const auto login_policy = pacing::LoginPacing::policy_from(core::process_env);
  const auto proxies = pacing::trusted_proxies_from(core::process_env);
  // Held by shared_ptr because the lambdas capture by value: each copy of a handler still reaches
  // the same tables. Separate objects would give the form and JSON roads a separate allowance
  // each.
  auto logins = std::make_shared<pacing::LoginPacing>(login_policy, login_policy, proxies);
  auto registrations = std::make_shared<pacing::RegistrationPacing>(
      pacing::RegistrationPacing::policy_from(core::process_env), proxies);
  // A name and a password: a longer body is refused at its head.
  constexpr qy::http::RouteOptions kForm{.body = qy::http::BodyKind::form};
  constexpr qy::http::RouteOptions kJson{.body = qy::http::BodyKind::json, .body_limit = 16 * 1024};
  // Logout needs no form or JSON parsing, yet its body is still capped, at 16 * 1024 = 16384
  // bytes.
  constexpr qy::http::RouteOptions kNone{.body = qy::http::BodyKind::raw, .body_limit = 16 * 1024};
  sink.add(40, "GET", "/account", account_page);
  sink.add(41, "POST", "/account", [registrations](Request& r) { return account_create(r, *registrations); }, kForm);
  sink.add(42, "GET", "/login", login_page);
  sink.add(43, "POST", "/login", [sessions, logins](Request& r) { return login_submit(r, sessions(), *logins); },
           kForm);
  sink.add(44, "POST", "/logout", [sessions](Request& r) { return logout(r, sessions()); }, kNone);
  sink.add(45, "GET", "/agents", agents_page);
  sink.add(46, "POST", "/api/account", [registrations](Request& r) { return api_account(r, *registrations); },
           kJson);
  // Unlike the form login, this handler is given no session table, only the pacing shared with it.
  sink.add(47, "POST", "/api/login", [logins](Request& r) { return api_login(r, *logins); }, kJson);
  sink.add(48, "GET", "/api/whoami", [sessions](Request& r) { return whoami(r, sessions()); });
}

}  // namespace quillory::handlers
