#include "lib/http/cross_site.hpp"

#include <utility>

namespace qy::http {

bool is_cross_site(const Request& req, const CrossOrigin& allowed) {
  auto origin = req.header("origin");
  if (origin && allowed.allows(*origin)) return false;
  if (auto site = req.header("sec-fetch-site"); site && iequals(*site, "cross-site")) return true;
  return origin.has_value();
}

std::optional<Response> refuse_cross_site(const Request& req, const CrossOrigin& allowed) {
  if (!is_cross_site(req, allowed)) return std::nullopt;
  return Response::text(403, "cross-site request refused");
}

Handler same_site_only(Handler h, CrossOrigin allowed) {
  return [h = std::move(h), allowed = std::move(allowed)](Request& req) {
    if (auto refused = refuse_cross_site(req, allowed)) return std::move(*refused);
    return h(req);
  };
}

}  // namespace qy::http
