#include "server/intake/guard.hpp"

#include <fmt/core.h>

namespace quillory::mutation_guard {

bool guarded_method(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

std::optional<std::string_view> guarded_reason(std::string_view method, std::string_view path) {
  if (!guarded_method(method)) return std::nullopt;
  if (path.empty()) path = "/";
  for (const auto& row : kGuardedRows) {
    if (!path.starts_with(row.prefix)) continue;
    if (!row.exact_or_below || path.size() == row.prefix.size() || path[row.prefix.size()] == '/')
      return row.reason;
  }
  return std::nullopt;
}

std::string refusal_body(std::string_view path, std::string_view reason, std::string_view text) {
  return fmt::format("{} is a mutation that needs a session: {}.\n{}\n", path, reason, text);
}

}  // namespace quillory::mutation_guard
