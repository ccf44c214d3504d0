// The front of every request: the body limit, pre-flight answers, the
// cross-site refusal, the token rule and the cross-origin fields; and the
// small readers and answer builders the routes share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/http/router.hpp"
#include "lumbrel/engine.hpp"

namespace lumbrel {

// The request as the routes see it: the body already read whole.
struct Incoming {
  std::string method;
  std::string path;   // raw, not decoded
  std::string query;  // after "?", raw; empty without one
  bool has_query = false;
  const qy::http::Headers* headers = nullptr;
  std::string body;
};

// Every trailing "/" removed; "/" when nothing is left.
std::string normalised_path(std::string_view path);
// The non-empty pieces between "/".
std::vector<std::string> segments(std::string_view normalised);

// The API token (or the approver token, which passes every check it does).
bool authorized(const App& app, const Incoming& in);
// A POST that records an answer: the decide route or the "decide" form action.
bool is_decision(const Incoming& in, std::string_view normalised);
// With an approver token set, only it may decide.
bool approver_ok(const App& app, const Incoming& in);
// "http://127.0.0.1:P", "http://localhost:P", "http://[::1]:P".
bool loopback_origin(std::string_view origin);
// The cross-origin fields: with a token the three fixed ones; open, the
// origin echoed only when it is loopback, with "vary: origin".
void cors(const App& app, const Incoming& in, qy::http::Response& res);

qy::http::Response json_response(int status, const nlohmann::json& value);
qy::http::Response redirect(const std::string& location);

std::optional<std::string> query_param(const Incoming& in, std::string_view name);
std::string percent_decode(std::string_view bytes);
std::string url_encode(std::string_view text);
std::map<std::string, std::string> form_map(std::string_view text);
nlohmann::json json_body(std::string_view bytes);
std::string str_field(const nlohmann::json& object, std::string_view name);
std::optional<std::pair<std::string, std::string>> split_headers(std::string_view bytes);
std::string head(std::string_view text, std::size_t limit);
// 'it\'s': single quotes, a backslash before a quote or backslash,
// escapes for control characters.
std::string py_repr(std::string_view s);

// The whole front: body, OPTIONS, cross-site, token, then the route table.
qy::http::Response dispatch(const std::shared_ptr<App>& app, qy::http::Request& req);

// The service's chain: every request to dispatch.
qy::http::App make_http_app(std::shared_ptr<App> app);

}  // namespace lumbrel
