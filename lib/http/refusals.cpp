/*
 * Builds the fixed error answers for bodies, queries and path parameters that cannot be read. The
 * functions keep no state and can be called in any order: they compose a sentence from their
 * arguments and pass it with a status to plain(), which wraps it through Response::text. The
 * satellite functions use the same helper but word their refusals differently, so the namespace
 * picked decides what the client reads.
 */
#include "lib/http/refusals.hpp"

#include <string>

#include "lib/text/text.hpp"

namespace qy::http::refusal {

namespace {
Response plain(int status, std::string body) { return Response::text(status, std::move(body)); }
// Plain decimal digits without grouping, so 2097152 is printed as 2097152.
std::string num(std::uint64_t n) { return std::to_string(n); }
}  // namespace

Response payload_too_large() { return plain(413, "Payload reached size limit."); }

// A body of a type the route does not read: 415, naming the type it does.
Response content_type() {
  return plain(415, "Content type error: send Content-Type: application/json (or a +json type)");
}
Response form_content_type() {
  return plain(415, "Content type error: send Content-Type: application/x-www-form-urlencoded");
}

// The view is copied into the new body text, so message need only stay valid during the call.
Response json_deserialize(std::string_view message) {
  return plain(400, "Json deserialize error: " + std::string(message));
}

// With declared 3000000 and the default limit, the text reads "JSON payload (3000000 bytes) is
// larger than allowed (limit: 2097152 bytes)."
Response json_declared_too_large(std::uint64_t declared, std::uint64_t limit) {
  return plain(413, "JSON payload (" + num(declared) + " bytes) is larger than allowed (limit: " + num(limit) +
                        " bytes).");
}

Response json_overflow(std::uint64_t limit) {
  return plain(413, "JSON payload has exceeded limit (" + num(limit) + " bytes).");
}

Response form_too_large(std::uint64_t size, std::uint64_t limit) {
  return plain(413, "URL encoded payload is larger (" + num(size) + " bytes) than allowed (limit: " + num(limit) +
                        " bytes).");
}

Response form_deserialize(std::string_view message) {
  return plain(400, "Url encoded error: " + std::string(message));
}

// Only value goes through utf8_lossy; type is inserted as given.
Response path_parse(std::string_view value, std::string_view type) {
  return plain(404, "can not parse \"" + qy::text::utf8_lossy(value) + "\" to a " + std::string(type));
}

// Quotes the parameter's name, not its value, because the undecodable bytes could not be shown as
// text.
Response path_not_utf8(std::string_view name) {
  return plain(400, "Path deserialize error: the path parameter `" + std::string(name) + "` is not valid UTF-8");
}

Response query_deserialize(std::string_view message) {
  return plain(400, "Query deserialize error: " + std::string(message));
}

// No prefix is added, so an empty message gives an empty body.
Response body_io(std::string_view message) { return plain(400, std::string(message)); }

namespace satellite {

Response too_large() { return plain(413, "Failed to buffer the request body: length limit exceeded"); }

Response buffer_failed(std::string_view message) {
  return plain(400, "Failed to buffer the request body: " + std::string(message));
}

Response not_utf8(std::string_view message) {
  return plain(400, "Request body didn't contain valid UTF-8: " + std::string(message));
}

// Inside this namespace the unqualified name means this function and hides the outer one, whose
// prefix differs.
Response query_deserialize(std::string_view message) {
  return plain(400, "Failed to deserialize query string: " + std::string(message));
}

Response json_content_type() { return plain(415, "Expected request with `Content-Type: application/json`"); }

Response json_syntax(std::string_view message) {
  return plain(400, "Failed to parse the request body as JSON: " + std::string(message));
}

// Answers 422 where json_syntax() answers 400, which lets a client tell JSON of the wrong shape
// from text that is not JSON.
Response json_data(std::string_view message) {
  return plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(message));
}

}  // namespace satellite

}  // namespace qy::http::refusal
