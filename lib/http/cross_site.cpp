#include "lib/http/cross_site.hpp"

#include <utility>

#include "lib/http/allowed_hosts.hpp"

namespace qy::http {

namespace {

// An address literal or "localhost": a connection straight to the program,
// which speaks plain http only.
bool direct_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[') return true;
  if (iequals(host, "localhost")) return true;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

bool names_own_host(const Request& req, std::string_view origin) {
  auto host = req.header("host");
  if (!host || host->empty()) return false;
  auto seen = normal_origin(origin);
  if (!seen) return false;
  if (seen == normal_origin("http://" + std::string(*host))) return true;
  // A name is reached through the operator's proxy too, which may serve it
  // over https under the same host and port.
  return !direct_host(host_without_port(*host)) && seen == normal_origin("https://" + std::string(*host));
}

bool same_origin_or_unsaid(const Request& req) {
  auto site = req.header("sec-fetch-site");
  return !site || iequals(*site, "same-origin");
}

namespace {

// The program's own page, under a name the Host check let through.
bool own_page(const Request& req, std::string_view origin) { return req.host_vetted && names_own_host(req, origin); }

}  // namespace

bool is_cross_site(const Request& req, const CrossOrigin& allowed) {
  auto origin = req.header("origin");
  auto site = req.header("sec-fetch-site");
  if (origin) {
    if (allowed.allows(*origin)) return false;
    return !(own_page(req, *origin) && same_origin_or_unsaid(req));
  }
  return site && (iequals(*site, "cross-site") || iequals(*site, "same-site"));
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
