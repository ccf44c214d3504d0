// The one table of body and query reader refusals, shared by every program
// so that all answer alike: fixed statuses and plain-text bodies
// ("text/plain; charset=utf-8"). Pure functions.
//
// Two families: the paste server's (namespace refusal) and the satellite
// programs' (namespace refusal::satellite), whose readers are in body.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/http/response.hpp"

namespace qy::http {

inline constexpr std::uint64_t kRawBodyLimit = 268'435'456;
inline constexpr std::uint64_t kJsonBodyLimit = 2'097'152;
inline constexpr std::uint64_t kFormBodyLimit = 16'384;

namespace refusal {

// 413 "Payload reached size limit."
Response payload_too_large();
// 415 "Content type error: send Content-Type: application/json (or a +json
// type)": a JSON reader handed another media type or none
Response content_type();
// 415 "Content type error: send Content-Type:
// application/x-www-form-urlencoded": a form reader handed another one
Response form_content_type();
// 400 "Json deserialize error: " + message
Response json_deserialize(std::string_view message);
// 413 "JSON payload ({n} bytes) is larger than allowed (limit: {limit} bytes)."
Response json_declared_too_large(std::uint64_t declared, std::uint64_t limit = kJsonBodyLimit);
// 413 "JSON payload has exceeded limit ({limit} bytes)."
Response json_overflow(std::uint64_t limit = kJsonBodyLimit);
// 413 "URL encoded payload is larger ({n} bytes) than allowed (limit: {limit} bytes).", n being
// the declared length, or the bytes received when the excess shows only while reading.
Response form_too_large(std::uint64_t size, std::uint64_t limit = kFormBodyLimit);
// 400 "Url encoded error: " + message
Response form_deserialize(std::string_view message);
// 400 "Query deserialize error: " + message
Response query_deserialize(std::string_view message);
// 404 "can not parse \"{value}\" to a {type}": a path parameter that is not
// of the route's type (the value shown with bad UTF-8 replaced).
Response path_parse(std::string_view value, std::string_view type);
// 400 "Path deserialize error: the path parameter `{name}` is not valid
// UTF-8": path parameters arrive percent-decoded and are text only when valid.
Response path_not_utf8(std::string_view name);
// 400 with the reader's message, for a body that broke off or was
// malformed on the wire.
Response body_io(std::string_view message);

namespace satellite {

// The satellites' body limit: every text, form and JSON body whole.
inline constexpr std::uint64_t kBodyLimit = 2'097'152;

// 413 "Failed to buffer the request body: length limit exceeded"
Response too_large();
// 400 "Failed to buffer the request body: {message}": a body that broke
// off, timed out or was malformed on the wire.
Response buffer_failed(std::string_view message);
// 400 "Request body didn't contain valid UTF-8: {message}"
Response not_utf8(std::string_view message);
// 400 "Failed to deserialize query string: {message}"
Response query_deserialize(std::string_view message);
// 415 "Expected request with `Content-Type: application/json`"
Response json_content_type();
// 400 "Failed to parse the request body as JSON: {message}"
Response json_syntax(std::string_view message);
// 422 "Failed to deserialize the JSON body into the target type: {message}"
Response json_data(std::string_view message);

}  // namespace satellite
}  // namespace refusal
}  // namespace qy::http
