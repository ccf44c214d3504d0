/*
 * Splits query strings by hand on string views, so nothing is copied until a value is found. Both
 * priority_param overloads end in each_piece, which stops at the first match, while
 * parse_query_param runs its own loop because it counts empty pieces. raw_query_term looks only at
 * "=" signs.
 */
#include "server/core/query_param.hpp"

#include "lib/text/text.hpp"

namespace quillory::handlers {

namespace {

// Calls f(name, value) for each "&"-separated piece until it answers true.
template <typename F>
void each_piece(std::string_view query, F f) {
  // "a=1&&b" calls f with ("a", "1") and then ("b", ""). A trailing "&" leaves an empty rest,
  // which is skipped before the loop ends.
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      if (f(name, value)) return;
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string priority_param(std::string_view query, std::string_view name) {
  std::string out;
  each_piece(query, [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    std::string decoded = qy::text::percent_decode(v);
    out = qy::text::is_valid_utf8(decoded) ? std::move(decoded) : std::string(v);
    return true;
  });
  return out;
}

std::string priority_param(const qy::http::Request& req, std::string_view name) {
  return priority_param(std::string_view(req.query), name);
}

std::optional<std::string> parse_query_param(std::string_view uri, std::string_view name) {
  auto q = uri.find('?');
  std::string_view query = q == std::string_view::npos ? uri : uri.substr(q + 1);
  // Unlike priority_param, an empty piece is still a pair (of empty name).
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view n = qy::text::trim(pair.substr(0, eq));
    if (n == name) {
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      // Trimming comes before decoding, so only literal blanks go: "q=+a" gives " a", its leading
      // space kept.
      return qy::text::form_decode(qy::text::trim(v));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string raw_query_term(std::string_view query) {
  auto eq = query.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view rest = query.substr(eq + 1);
  // "a=b=c" gives "b"; with no second "=" the rest is taken whole.
  return std::string(rest.substr(0, rest.find('=')));
}

}  // namespace quillory::handlers
