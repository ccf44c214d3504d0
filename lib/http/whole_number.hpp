// The one reader of whole-number query fields (limit, page, max_bytes, …),
// shared by every route so that all answer alike:
//
//   auto limit = qy::http::query_whole(req, "limit", 50);
//   if (!limit) return limit.error();
//   std::uint64_t n = limit->value_or(10);
//
// Digits only: no sign, no space, no "null". A value above the cap counts as
// the cap, however many digits it has. An absent or empty field is nothing
// (the route's default). Anything else, or the field given twice, is 400
// "Query deserialize error: {name}: …" in plain text.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace qy::http {

// The text alone, for readers that hold the value already (a decoded pair):
// the error is the message after the field's name.
std::expected<std::optional<std::uint64_t>, std::string> whole_number(
    std::string_view text, std::uint64_t cap = std::numeric_limits<std::uint64_t>::max());

// The field among decoded pairs (a query's, a form's): the error is the
// message after "Query deserialize error: " ("limit: expected a whole
// number (digits only)", "duplicate field `limit`").
std::expected<std::optional<std::uint64_t>, std::string> whole_field(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name,
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max());

std::expected<std::optional<std::uint64_t>, Response> query_whole(
    const Request& req, std::string_view name, std::uint64_t cap = std::numeric_limits<std::uint64_t>::max());

}  // namespace qy::http
