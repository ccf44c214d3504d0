/*
 * Refuses a changing request to a guarded path unless its session is allowed: method and path are
 * matched against kGuardedRows first, so a request that matches no row never costs a session
 * check, and an empty result means no refusal.
 */
#include "server/intake/guard.hpp"

#include <fmt/core.h>

#include "lib/log/log.hpp"
#include "server/intake/tile_access.hpp"

namespace quillory::mutation_guard {

bool guarded_method(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

std::optional<std::string_view> guarded_reason(std::string_view method, std::string_view path) {
  if (!guarded_method(method)) return std::nullopt;
  if (path.empty()) path = "/";
  // The first matching row gives the reason, so where prefixes overlap their order in the table
  // decides which text is shown.
  for (const auto& row : kGuardedRows) {
    if (!path.starts_with(row.prefix)) continue;
    // With exact_or_below, a prefix "/a" takes "/a" and "/a/b" but not "/ab"; without it, all
    // three match. The size test must precede the index, which would otherwise lie past the end on
    // an exact match.
    if (!row.exact_or_below || path.size() == row.prefix.size() || path[row.prefix.size()] == '/')
      return row.reason;
  }
  return std::nullopt;
}

std::string refusal_body(std::string_view path, std::string_view reason, std::string_view text) {
  return fmt::format("{} is a mutation that needs a session: {}.\n{}\n", path, reason, text);
}

std::optional<qy::http::Response> Guard::operator()(const qy::http::Request& req) const {
  // The raw path the router matches, so an encoded or padded spelling that
  // reaches a guarded route is guarded too.
  auto reason = guarded_reason(req.method, req.path);
  if (!reason) return std::nullopt;
  auto allowed = tile_host::session_allowed(req);
  if (allowed) return std::nullopt;
  static const qy::log::Logger log{"quillory::mutation_guard"};
  std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  log.warn("refused {}: {}", path, *reason);
  int status = allowed.error().status;
  // A status that is not three digits, such as an unset 0, is answered as 401.
  if (status < 100 || status > 999) status = 401;
  auto res = qy::http::Response::text(status, refusal_body(path, *reason, allowed.error().message));
  res.header("x-tile-auth", "required");
  return res;
}

}  // namespace quillory::mutation_guard
