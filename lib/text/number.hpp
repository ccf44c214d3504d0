// The one reader of integer texts: an optional leading "+" (and "-" for the
// signed reader), then one or more digits of the radix, nothing else (no
// spaces). Errors are the fixed texts below, checked digit by digit from the
// left, so "99999x" read as 16 bits is "too large" and "9x9" "invalid digit".
// All functions are pure and safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace qy::text {

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kIntTooSmall = "number too small to fit in target type";

// Reads an unsigned value not above max; radix 2 to 36 (letters either case).
std::expected<std::uint64_t, std::string> parse_unsigned_upto(std::string_view s, std::uint64_t max,
                                                              unsigned radix = 10);
// Reads a signed value within [min, max].
std::expected<std::int64_t, std::string> parse_signed_within(std::string_view s, std::int64_t min,
                                                             std::int64_t max, unsigned radix = 10);

// parse_unsigned<std::uint16_t>("+8080") is 8080; parse_unsigned<std::uint64_t>(s, 16) reads hex.
template <std::unsigned_integral T>
std::expected<T, std::string> parse_unsigned(std::string_view s, unsigned radix = 10) {
  auto v = parse_unsigned_upto(s, std::numeric_limits<T>::max(), radix);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

template <std::signed_integral T>
std::expected<T, std::string> parse_signed(std::string_view s, unsigned radix = 10) {
  auto v = parse_signed_within(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), radix);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

}  // namespace qy::text
