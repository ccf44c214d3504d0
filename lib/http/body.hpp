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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/refusals.hpp"
#include "lib/json/reader.hpp"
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

// ---- the satellite programs' readers --------------------------------------
//
// They answer the refusal::satellite family. The limit is 2 MiB for every
// body, declared or streamed.

// The body as bytes: 413 "Failed to buffer the request body: length limit
// exceeded", 400 "Failed to buffer the request body: {reason}".
std::expected<std::string, Response> buffered_body(Request& req,
                                                   std::uint64_t limit = refusal::satellite::kBodyLimit);
// The body as UTF-8 text; else also 400 "Request body didn't contain valid
// UTF-8: invalid utf-8 sequence of 1 bytes from index 3".
std::expected<std::string, Response> text_body(Request& req, std::uint64_t limit = refusal::satellite::kBodyLimit);

// The query as a map of decoded names to values ("+" is a space, a pair
// without "=" has the empty value, empty pieces are skipped); a name given
// again replaces the earlier value. A name or value that does not decode to
// UTF-8 is 400 "Failed to deserialize query string: {reason}".
using QueryMap = std::map<std::string, std::string, std::less<>>;
std::expected<QueryMap, Response> strict_query_map(const Request& req);

// Why s is not UTF-8, in the words the refusals use ("invalid utf-8
// sequence of N bytes from index I", "incomplete utf-8 byte sequence from
// index I"); none when it is.
std::optional<std::string> utf8_error(std::string_view s);

// The satellites' JSON check: type "application" with subtype "json" or a
// "+json" suffix, in any case, parameters allowed; the value must read as a
// media type. Stricter than is_json_content_type.
bool is_strict_json_content_type(std::string_view content_type);

// The text of a JSON body under the satellite rules: 415 "Expected request
// with `Content-Type: application/json`" without the JSON type, then the
// buffering refusals above.
std::expected<std::string, Response> strict_json_text(Request& req,
                                                      std::uint64_t limit = refusal::satellite::kBodyLimit);

// A failed read as its answer: 400 "Failed to parse the request body as
// JSON: …" for text that is not JSON, 422 "Failed to deserialize the JSON
// body into the target type: …" for JSON that does not fit; the message is
// led by the offending member's path and ": " when there is one
// ("chunk_size: invalid type: string \"x\", expected u64 at line 1 column 19").
Response json_read_refusal(const qy::json::ReadFailure& failure);

// A JSON body read by a record (lib/json/record.hpp) with its member path:
//
//   auto in = qy::http::json_record_body(req, split_record());
//   if (!in) return in.error();
template <class Rec>
auto json_record_body(Request& req, const Rec& record, std::uint64_t limit = refusal::satellite::kBodyLimit)
    -> std::expected<typename decltype(record.read_tracked(std::string_view{}))::value_type, Response> {
  auto text = strict_json_text(req, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = record.read_tracked(*text);
  if (!v) return std::unexpected(json_read_refusal(v.error()));
  return std::move(*v);
}

}  // namespace qy::http
