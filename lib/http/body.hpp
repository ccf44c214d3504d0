// Body and query readers. Each answers either the value or the ready-made
// refusal (see refusals.hpp), so a handler can write
//
//   auto in = qy::http::json_body<NewPaste>(req, read_new_paste);
//   if (!in) return in.error();
//
// Limits are enforced while reading: a declared Content-Length over the
// limit is refused before any body byte is read. Call from the handler's
// thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/refusals.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace qy::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The whole body as bytes, at most limit (413 "Payload reached size limit.").
std::expected<std::string, Response> raw_body(Request& req, std::uint64_t limit = kRawBodyLimit);

// True for the subtype "json" of any type ("application/json", "text/json")
// and for a "+json" suffix, parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body text of a JSON request: checks the content type and the limit.
std::expected<std::string, Response> json_text(Request& req, std::uint64_t limit = kJsonBodyLimit);

template <class T>
using Reader = std::function<std::expected<T, std::string>(std::string_view)>;

// A JSON body read into T by a record reader; its message goes into
// "Json deserialize error: ".
template <class T>
std::expected<T, Response> json_body(Request& req, const Reader<T>& read,
                                     std::uint64_t limit = kJsonBodyLimit) {
  auto text = json_text(req, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = read(*text);
  if (!v) return std::unexpected(refusal::json_deserialize(v.error()));
  return std::move(*v);
}
template <class T>
std::expected<T, Response> json_body(Request& req, std::expected<T, std::string> (*read)(std::string_view),
                                     std::uint64_t limit = kJsonBodyLimit) {
  return json_body<T>(req, Reader<T>(read), limit);
}

// A URL-encoded form body as decoded pairs: content type
// "application/x-www-form-urlencoded" (parameters allowed), limit 16,384.
std::expected<Pairs, Response> form_pairs(Request& req, std::uint64_t limit = kFormBodyLimit);

// A form body read into T; the reader's message goes into "Url encoded error: ".
template <class T>
std::expected<T, Response> form_body(Request& req,
                                     const std::function<std::expected<T, std::string>(const Pairs&)>& read,
                                     std::uint64_t limit = kFormBodyLimit) {
  auto pairs = form_pairs(req, limit);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  auto v = read(*pairs);
  if (!v) return std::unexpected(refusal::form_deserialize(v.error()));
  return std::move(*v);
}

// The query read into T; the reader's message goes into
// "Query deserialize error: ".
template <class T>
std::expected<T, Response> query(const Request& req,
                                 const std::function<std::expected<T, std::string>(const Pairs&)>& read) {
  auto v = read(req.query_pairs());
  if (!v) return std::unexpected(refusal::query_deserialize(v.error()));
  return std::move(*v);
}

// Path parameters arrive percent-decoded, as bytes ("%2F" is "/", "%ff" is
// not UTF-8). These read one as the route's type, or answer the refusal.
std::expected<std::string_view, Response> path_text(const Request& req, std::string_view name);
// Decimal digits with an optional "+"; else 404 "can not parse ... to a u64".
std::expected<std::uint64_t, Response> path_u64(const Request& req, std::string_view name);
// The refusal for the first path parameter that is not valid UTF-8, if any.
std::optional<Response> refuse_non_utf8_params(const Request& req);

// Typed field access over decoded pairs, with the messages that the form and
// query readers report: "duplicate field `page`", "invalid digit found in
// string", "cannot parse integer from empty string", "number too large to
// fit in target type", "missing field `q`". Unknown fields are ignored.
class Fields {
 public:
  explicit Fields(const Pairs& pairs) : pairs_(pairs) {}

  // The one value of name, none when absent; an error when given twice.
  std::expected<std::optional<std::string>, std::string> text(std::string_view name) const;
  std::expected<std::string, std::string> required_text(std::string_view name) const;
  std::expected<std::optional<std::uint64_t>, std::string> u64(std::string_view name) const;
  std::expected<std::optional<std::int64_t>, std::string> i64(std::string_view name) const;
  // "true" or "false" ("provided string was not `true` or `false`").
  std::expected<std::optional<bool>, std::string> boolean(std::string_view name) const;

 private:
  const Pairs& pairs_;
};

// Integer text as the readers parse it ("+5" allowed for unsigned and
// signed, no spaces); the error is one of the messages above.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view s);
std::expected<std::int64_t, std::string> parse_i64(std::string_view s);

}  // namespace qy::http
