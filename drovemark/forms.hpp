// The small request and response functions of the HTTP front: the body as a
// JSON object, percent decoding and encoding, the raw query lookup, and the
// answers with their one content-type field. Pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drovemark/text_forms.hpp"
#include "lib/http/response.hpp"

namespace drovemark {

// An empty body, or JSON that is not an object, gives {}; a JSON object is
// used as it is; anything else is read as form fields (the later of two
// equal keys wins, pieces without "=" skipped). A body, or a decoded form
// name or value, that is not valid UTF-8 is refused with the text of its
// fault ("form field \"name\" is not valid UTF-8 (at byte 3)").
std::expected<Json, std::string> parse_body(std::string_view body);

// "+" is a space, "%" and two hex digits a byte, any other "%" stays; the
// result read as UTF-8 with invalid sequences replaced.
std::string pct(std::string_view text);

// ASCII letters, digits and "-._~" stay, every other byte is %XX.
std::string url_enc(std::string_view text);

// The raw value of the first "&"-piece whose key (up to its first "=") is
// key; pieces without "=" skipped; none without a query.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view key);

// Truth of a body member: true, a non-empty string or a number other than 0.
bool truthy(const Json& object, std::string_view key);

qy::http::Response html_response(int status, std::string text);
// Compact, key-ordered, non-ASCII escaped, with a final line feed.
qy::http::Response json_response(int status, const Json& value);
// 303 with Location and an empty body.
qy::http::Response redirect(std::string location);

// The fixed pages: 404 (207 bytes), 405 (153 bytes), 500 (265 bytes).
std::string_view not_found_page();
std::string_view method_not_allowed_page();
std::string_view server_error_page();
qy::http::Response not_found();
qy::http::Response method_not_allowed();
qy::http::Response server_error();
// None for an empty name (the caller's own rule) or one that can be a task
// folder (qy::text::is_file_name); else 400 {"error": "invalid task name: {quoted}"}.
std::optional<qy::http::Response> bad_task_name(const std::string& name);
// None when tmux keeps the name of the task's run sessions as drovemark
// records it (session_fault, names.hpp); else 400 {"error": "invalid task
// name: {quoted}: {the guard's reason}"}, for the routes that start or stop
// a run.
std::optional<qy::http::Response> bad_session_task(const std::string& name);

}  // namespace drovemark
