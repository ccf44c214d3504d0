/*
 * Turns decimal text into a capped number in three layers: query_whole() hands the request's pairs
 * to whole_field(), which picks the one matching field and passes its text to whole_number(), and
 * errors gain their prefixes on the way back up.
 */
#include "lib/http/whole_number.hpp"

#include "lib/http/refusals.hpp"

namespace qy::http {

std::expected<std::optional<std::uint64_t>, std::string> whole_number(std::string_view text, std::uint64_t cap) {
  if (text.empty()) return std::optional<std::uint64_t>{};
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("expected a whole number (digits only)");
    // Past the cap the value is the cap: more digits change nothing.
    if (n < cap) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying so that n cannot wrap: with cap 50, "57" reaches n = 5, and 5 >
      // (50 - 7) / 10 = 4 gives 50. A digit above the cap is caught first, since cap - digit would
      // wrap.
      n = digit > cap || n > (cap - digit) / 10 ? cap : n * 10 + digit;
    }
  }
  return std::optional<std::uint64_t>(n);
}

std::expected<std::optional<std::uint64_t>, std::string> whole_field(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name, std::uint64_t cap) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : pairs) {
    if (n != name) continue;
    // A second match fails before either value is parsed, even if both are empty.
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = &v;
  }
  if (!found) return std::optional<std::uint64_t>{};
  auto v = whole_number(*found, cap);
  if (!v) return std::unexpected(std::string(name) + ": " + v.error());
  return *v;
}

std::expected<std::optional<std::uint64_t>, Response> query_whole(const Request& req, std::string_view name,
                                                                  std::uint64_t cap) {
  auto v = whole_field(req.query_pairs(), name, cap);
  if (!v) return std::unexpected(refusal::query_deserialize(v.error()));
  return *v;
}

}  // namespace qy::http
