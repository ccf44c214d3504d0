#include "lib/http/forwarded.hpp"

#include "lib/text/guards.hpp"

namespace qy::http {

std::optional<std::string> forwarded_prefix(const Headers& headers) {
  auto v = headers.get("x-forwarded-prefix");
  if (!v) return std::nullopt;
  std::string_view p = *v;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && !qy::text::is_base_path(p)) return std::nullopt;
  return std::string(p);
}

}  // namespace qy::http
