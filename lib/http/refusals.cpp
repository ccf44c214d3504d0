#include "lib/http/refusals.hpp"

#include <string>

#include "lib/text/text.hpp"

namespace qy::http::refusal {

namespace {
Response plain(int status, std::string body) { return Response::text(status, std::move(body)); }
std::string num(std::uint64_t n) { return std::to_string(n); }
}  // namespace

Response payload_too_large() { return plain(413, "Payload reached size limit."); }

Response content_type() { return plain(400, "Content type error"); }
Response form_content_type() { return plain(415, "Content type error"); }

Response json_deserialize(std::string_view message) {
  return plain(400, "Json deserialize error: " + std::string(message));
}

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

Response path_parse(std::string_view value, std::string_view type) {
  return plain(404, "can not parse \"" + qy::text::utf8_lossy(value) + "\" to a " + std::string(type));
}

Response path_not_utf8(std::string_view name) {
  return plain(400, "Path deserialize error: the path parameter `" + std::string(name) + "` is not valid UTF-8");
}

Response query_deserialize(std::string_view message) {
  return plain(400, "Query deserialize error: " + std::string(message));
}

Response body_io(std::string_view message) { return plain(400, std::string(message)); }

}  // namespace qy::http::refusal
