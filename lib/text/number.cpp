/*
 * Builds integers one digit at a time. Both readers take digit values from one shared helper and
 * test the limit before they multiply, so a text is refused at the digit that would pass it.
 */
#include "lib/text/number.hpp"

namespace qy::text {

namespace {

int digit_value(char c, unsigned radix) {
  int d;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  else return -1;
  // Letters are valued up to 35 first and cut by the radix here: in base 16 "f" gives 15, while
  // "g" gives 16 and is refused.
  return static_cast<unsigned>(d) < radix ? d : -1;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned_upto(std::string_view s, std::uint64_t max,
                                                              unsigned radix) {
  if (s.empty()) return std::unexpected(std::string(kIntEmpty));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kIntInvalidDigit));
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = digit_value(c, radix);
    if (d < 0) return std::unexpected(std::string(kIntInvalidDigit));
    const auto du = static_cast<std::uint64_t>(d);
    // Dividing the limit avoids a product that could wrap. With max 65535, v 6553 and digit 6,
    // (65535 - 6) / 10 is 6552, so "65536" stops here.
    if (v > (max - du) / radix) return std::unexpected(std::string(kIntTooLarge));
    v = v * radix + du;
  }
  return v;
}

std::expected<std::int64_t, std::string> parse_signed_within(std::string_view s, std::int64_t min,
                                                             std::int64_t max, unsigned radix) {
  if (s.empty()) return std::unexpected(std::string(kIntEmpty));
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kIntInvalidDigit));
  }
  const auto r = static_cast<std::int64_t>(radix);
  // Accumulate towards the sign so the minimum is reachable.
  std::int64_t v = 0;
  for (char c : s) {
    int d = digit_value(c, radix);
    if (d < 0) return std::unexpected(std::string(kIntInvalidDigit));
    if (negative) {
      // Division rounds towards zero, the right bound for negatives. With min -128 and v -12,
      // digit 8 passes (-120 / 10 is -12) but digit 9 does not (-119 / 10 is -11).
      if (v < (min + d) / r) return std::unexpected(std::string(kIntTooSmall));
      v = v * r - d;
    } else {
      if (v > (max - d) / r) return std::unexpected(std::string(kIntTooLarge));
      v = v * r + d;
    }
  }
  return v;
}

}  // namespace qy::text
