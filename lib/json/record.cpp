/*
 * Builds the error texts for codecs and records, and turns decoded form text into scalar values.
 * The parsers return nullopt on success and an error text otherwise, and they assign the output
 * only on success. Nothing here knows a position: the Reader adds line and column when JSON is
 * read, while form reading returns these texts bare.
 */
#include "lib/json/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace qy::json {

std::string invalid_type_text(std::string_view text, std::string_view expected) {
  return fmt::format("invalid type: string {}, expected {}", qy::text::debug_quoted(text),
                     expected);
}

std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string unknown_variant_text(std::string_view name,
                                 const std::vector<std::string_view>& names) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  // The wording depends on the count: two names give "expected `a` or `b`", three give "expected
  // one of `a`, `b`, `c`".
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::optional<std::string> parse_u64_text(std::string_view s, std::uint64_t& out) {
  auto v = qy::text::parse_unsigned<std::uint64_t>(s);
  if (!v) return std::move(v.error());
  out = *v;
  return std::nullopt;
}

std::optional<std::string> parse_i64_text(std::string_view s, std::int64_t& out) {
  auto v = qy::text::parse_signed<std::int64_t>(s);
  if (!v) return std::move(v.error());
  out = *v;
  return std::nullopt;
}

std::optional<std::string> parse_f64_text(std::string_view s, double& out) {
  if (s.empty()) return std::string("cannot parse float from empty string");
  bool negative = false;
  std::string_view body = s;
  // A lone sign leaves the body empty; it then fails the digit count below.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = qy::text::ascii_lower(body);
  // The words match in any letter case, so "-INF" gives negative infinity.
  if (lower == "inf" || lower == "infinity") {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
  }
  if (lower == "nan") {
    out = std::nan("");
    return std::nullopt;
  }
  // Digits with at most one point and an optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "e5" are
  // refused.
  if (digits == 0) return std::string("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::string("invalid float literal");
  }
  // The scan must reach the end, which keeps out forms strtod would accept, such as "0x10" or a
  // second sign.
  if (i != body.size()) return std::string("invalid float literal");
  // strtod needs a terminating null, which a string_view does not promise. A value too large, such
  // as "1e999", becomes infinity without an error.
  const std::string copy(body);
  double v = std::strtod(copy.c_str(), nullptr);
  out = negative ? -v : v;
  return std::nullopt;
}

std::optional<std::string> parse_bool_text(std::string_view s, bool& out) {
  if (s == "true") out = true;
  else if (s == "false") out = false;
  else return std::string("provided string was not `true` or `false`");
  return std::nullopt;
}

namespace detail {

// Returns the position in declaration order, which callers also use as the member index and as the
// bit in their `seen` mask. They must test for -1 before shifting by it.
int find_member(const std::vector<std::string_view>& names, std::string_view key) {
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view m = names[i];
    if (m.size() == key.size() && m == key) return static_cast<int>(i);
  }
  return -1;
}

std::string duplicate_field_text(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string missing_field_text(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

}  // namespace detail

}  // namespace qy::json
