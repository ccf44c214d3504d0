/*
 * Turns a request's body, query, path parameters and form fields into checked values, or into the
 * refusal to send back. Readers that need a content type check it before they read, then read up
 * to the limit and translate a failure into a refusal of their own family. One family answers
 * through refusal, the other through refusal::satellite, with a stricter content-type parser and
 * UTF-8 errors that name the failing byte. Fields returns its errors as plain text, which leaves
 * the choice of response to the caller.
 */
#include "lib/http/body.hpp"

#include "lib/text/text.hpp"

namespace qy::http {

namespace {

// Lower-cased media type without parameters.
std::string media_type(std::string_view ct) {
  // Without a ";" find gives npos, and substr then takes the whole value.
  auto semi = ct.find(';');
  auto t = qy::text::trim_ascii(ct.substr(0, semi));
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c += 32;
  return out;
}

}  // namespace

// Accepts any content type; only the size limit and read errors can refuse the body.
std::expected<std::string, Response> raw_body(Request& req, std::uint64_t limit) {
  auto b = req.read_all(limit);
  if (b) return std::move(*b);
  if (b.error().kind == BodyError::too_large) return std::unexpected(refusal::payload_too_large());
  return std::unexpected(refusal::body_io(b.error().message));
}

bool is_json_content_type(std::string_view content_type) {
  auto t = media_type(content_type);
  auto slash = t.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  // The subtype "json" of any type ("application/json", "text/json") or a
  // "+json" suffix.
  auto sub = std::string_view(t).substr(slash + 1);
  // The length test keeps out a subtype that is nothing but "+json"; "ld+json" passes.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::expected<std::string, Response> json_text(Request& req, std::uint64_t limit) {
  auto ct = req.header("content-type");
  if (!ct || !is_json_content_type(*ct)) return std::unexpected(refusal::content_type());
  auto b = req.read_all(limit);
  if (b) return std::move(*b);
  if (b.error().kind == BodyError::too_large) {
    // A declared size is known only when the error carries one, and the refusal can then state it
    // next to the limit. Otherwise the refusal can name just the limit.
    if (b.error().declared) return std::unexpected(refusal::json_declared_too_large(*b.error().declared, limit));
    return std::unexpected(refusal::json_overflow(limit));
  }
  return std::unexpected(refusal::body_io(b.error().message));
}

std::expected<Pairs, Response> form_pairs(Request& req, std::uint64_t limit) {
  auto ct = req.header("content-type");
  if (!ct || media_type(*ct) != "application/x-www-form-urlencoded")
    return std::unexpected(refusal::form_content_type());
  auto b = req.read_all(limit);
  if (!b) {
    if (b.error().kind == BodyError::too_large) {
      // Falls back to the number of bytes received when the request declared no size.
      return std::unexpected(refusal::form_too_large(b.error().declared.value_or(b.error().received), limit));
    }
    return std::unexpected(refusal::body_io(b.error().message));
  }
  return qy::text::parse_form(*b);
}

// ---- the satellite programs' readers --------------------------------------

namespace sat = refusal::satellite;

std::expected<std::string, Response> buffered_body(Request& req, std::uint64_t limit) {
  auto b = req.read_all(limit);
  if (b) return std::move(*b);
  if (b.error().kind == BodyError::too_large) return std::unexpected(sat::too_large());
  return std::unexpected(sat::buffer_failed(b.error().message));
}

std::expected<std::string, Response> text_body(Request& req, std::uint64_t limit) {
  auto b = buffered_body(req, limit);
  if (!b) return b;
  // The body is checked only once it is complete, so a character split between two reads is not
  // mistaken for a broken one.
  if (auto bad = utf8_error(*b)) return std::unexpected(sat::not_utf8(*bad));
  return b;
}

// Gives nothing for valid text, otherwise a message for the first bad sequence. The bytes E2 28
// give "invalid utf-8 sequence of 1 bytes from index 0", while E2 82 at the end of the text gives
// "incomplete utf-8 byte sequence from index 0".
std::optional<std::string> utf8_error(std::string_view s) {
  // Read as unsigned, since plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = b[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Width 0 marks a byte that cannot start a character: a stray continuation byte (80 to BF), C0
    // and C1, which could only begin overlong forms, and F5 and above, beyond U+10FFFF.
    const std::size_t width = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                              : lead >= 0xF0 && lead <= 0xF4                                     ? 4
                                                                                                 : 0;
    auto invalid = [&](std::size_t len) {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      // Tested before the byte is read, which both keeps the index in range and tells a cut-off
      // sequence from a wrong one.
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      // Only the second byte has narrower bounds after some leads: E0 and F0 would otherwise allow
      // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      // k is the number of bytes accepted so far, lead included, so it is also the length to
      // report.
      if (b[i + k] < lo || b[i + k] > hi) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

namespace {

// One name or value of a query, decoded to its bytes.
std::string query_component(std::string_view raw) {
  // Plus signs become spaces before percent decoding; the other way round, an encoded "%2B" would
  // turn into a space as well.
  std::string plus(raw);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return qy::text::percent_decode(plus);
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns i unchanged when no token starts there, which callers use to detect an empty token.
std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

std::size_t skip_ows(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

// A repeated name keeps its last value, and a piece without "=" gets an empty one: "a=1&a=2&b"
// gives a as "2" and b as "". The first name or value that is not UTF-8 after decoding refuses the
// whole query.
std::expected<QueryMap, Response> strict_query_map(const Request& req) {
  QueryMap out;
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = query_component(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : query_component(piece.substr(eq + 1));
    if (auto bad = utf8_error(name)) return std::unexpected(sat::query_deserialize(*bad));
    if (auto bad = utf8_error(value)) return std::unexpected(sat::query_deserialize(*bad));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// Parses the whole value, so a malformed parameter refuses even "application/json". Unlike
// is_json_content_type, it wants the type "application", so "text/json" fails here.
bool is_strict_json_content_type(std::string_view ct) {
  const std::string_view s = qy::text::trim_ascii(ct);
  std::size_t i = token_end(s, 0);
  if (i == 0 || i >= s.size() || s[i] != '/') return false;
  const std::string type = qy::text::ascii_lower(s.substr(0, i));
  const std::size_t sub_start = i + 1;
  i = token_end(s, sub_start);
  if (i == sub_start) return false;
  const std::string sub = qy::text::ascii_lower(s.substr(sub_start, i - sub_start));
  // Parameters: ";" name "=" (token or quoted string), white space around.
  for (i = skip_ows(s, i); i < s.size(); i = skip_ows(s, i)) {
    if (s[i] != ';') return false;
    i = skip_ows(s, i + 1);
    const std::size_t name_end = token_end(s, i);
    // No space is allowed around "=", and a trailing ";" fails because no name follows it.
    if (name_end == i || name_end >= s.size() || s[name_end] != '=') return false;
    i = name_end + 1;
    if (i < s.size() && s[i] == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string. If
      // the text runs out first, i ends at or past the size and the next check refuses it.
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return false;
      ++i;
    } else {
      const std::size_t value_end = token_end(s, i);
      if (value_end == i) return false;
      i = value_end;
    }
  }
  if (type != "application") return false;
  auto plus = sub.rfind('+');
  // Looks at what follows the last "+", so "a+b+json" passes and "a+json+b" does not.
  return sub == "json" || (plus != std::string::npos && sub.substr(plus + 1) == "json");
}

// The content type is settled before any of the body is read, so a wrong type is refused whatever
// the body's size.
std::expected<std::string, Response> strict_json_text(Request& req, std::uint64_t limit) {
  auto ct = req.header("content-type");
  if (!ct || !is_strict_json_content_type(*ct)) return std::unexpected(sat::json_content_type());
  return buffered_body(req, limit);
}

// The failure's own data flag picks between the two refusals; the path goes in front of the
// message only when there is one.
Response json_read_refusal(const qy::json::ReadFailure& f) {
  std::string message = f.path.empty() ? f.message : f.path + ": " + f.message;
  return f.data ? sat::json_data(message) : sat::json_syntax(message);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  return qy::text::parse_unsigned<std::uint64_t>(s);
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view s) {
  return qy::text::parse_signed<std::int64_t>(s);
}

std::expected<std::string_view, Response> path_text(const Request& req, std::string_view name) {
  // A parameter the route does not have counts as empty text here, not as an error.
  std::string_view v = req.param(name).value_or("");
  if (!qy::text::is_valid_utf8(v)) return std::unexpected(refusal::path_not_utf8(name));
  return v;
}

std::expected<std::uint64_t, Response> path_u64(const Request& req, std::string_view name) {
  std::string_view v = req.param(name).value_or("");
  auto n = parse_u64(v);
  if (!n) return std::unexpected(refusal::path_parse(v, "u64"));
  return *n;
}

// Returns the refusal for the first bad parameter, or nothing when the request may go on.
std::optional<Response> refuse_non_utf8_params(const Request& req) {
  for (const auto& [name, value] : req.params)
    if (!qy::text::is_valid_utf8(value)) return refusal::path_not_utf8(name);
  return std::nullopt;
}

// Has three outcomes: an error when the name occurs twice, an empty optional when it is absent,
// and the value otherwise. The scan goes on after a match because only that reveals a duplicate.
std::expected<std::optional<std::string>, std::string> Fields::text(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : pairs_) {
    if (n != name) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = v;
  }
  return found;
}

std::expected<std::string, std::string> Fields::required_text(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  // The outer result has been checked above; this tests the inner optional, which is empty for an
  // absent field. A field present with empty text passes.
  if (!*v) return std::unexpected("missing field `" + std::string(name) + "`");
  return std::move(**v);
}

// An absent field is a success without a value. One that is present but does not parse is an
// error, so callers can apply a default without hiding bad input.
std::expected<std::optional<std::uint64_t>, std::string> Fields::u64(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint64_t>{};
  auto n = parse_u64(**v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>{*n};
}

std::expected<std::optional<std::int64_t>, std::string> Fields::i64(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::int64_t>{};
  auto n = parse_i64(**v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::int64_t>{*n};
}

// Matches exactly and by case: "True", "1" and an empty value are errors, and only an absent field
// gives an empty optional.
std::expected<std::optional<bool>, std::string> Fields::boolean(std::string_view name) const {
  auto v = text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<bool>{};
  if (**v == "true") return std::optional<bool>{true};
  if (**v == "false") return std::optional<bool>{false};
  return std::unexpected("provided string was not `true` or `false`");
}

}  // namespace qy::http
