#include "lib/http/cross_site.hpp"

#include <utility>

namespace qy::http {

namespace {

// The Origin names the request's own Host, and the server's Host check let
// that Host through: the program's own page, under a name it answers to.
bool own_page(const Request& req, std::string_view origin) {
  if (!req.host_vetted) return false;
  auto host = req.header("host");
  if (!host) return false;
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme))
      return iequals(origin.substr(scheme.size()), *host);
  return false;
}

}  // namespace

bool is_cross_site(const Request& req, const CrossOrigin& allowed) {
  auto origin = req.header("origin");
  if (origin && (allowed.allows(*origin) || own_page(req, *origin))) return false;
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
