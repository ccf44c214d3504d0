#include "server/intake/cross_site_rule.hpp"

#include <utility>

#include "lib/http/cross_site.hpp"
#include "lib/http/router.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace quillory::cross_site_rule {

namespace {

// The state-changing GET routes as a route table of their own, so a path
// counts exactly when the server's router would send it to one of them.
const qy::http::Router& state_changing_gets() {
  static const qy::http::Router* table = [] {
    auto* r = new qy::http::Router;
    for (std::string_view pattern : kStateChangingGets)
      r->get(pattern, [](qy::http::Request&) { return qy::http::Response::empty(204); });
    return r;
  }();
  return *table;
}

// The page's own origin when the Host check is off (a bind that is not
// loopback with no names listed): every Host reaches the server then, and
// a page whose Origin names the request's own Host is the server's page
// under that name. No cookie of the server's comes with a page of a name
// pointed here by someone else, so this lets nothing of a visitor's through.
bool own_page_unvetted(const qy::http::Request& req) {
  if (req.host_vetted) return false;
  auto origin = req.header("origin");
  return origin && qy::http::names_own_host(req, *origin) && qy::http::same_origin_or_unsaid(req);
}

}  // namespace

bool changes_state(std::string_view method, std::string_view raw_path) {
  if (method == "OPTIONS") return false;
  if (method != "GET" && method != "HEAD") return true;
  return state_changing_gets().match("GET", raw_path).handler != nullptr;
}

std::optional<std::string> origin_of(std::string_view url) {
  url = qy::text::trim(url);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() <= scheme.size() || !qy::http::iequals(url.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials are no part of an origin.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    return qy::text::ascii_lower(scheme) + qy::text::ascii_lower(authority);
  }
  return std::nullopt;
}

Rule Rule::from_environment(const qy::cli::EnvLookup& env) {
  std::string list = env("QUILLORY_CORS_ORIGINS").value_or("");
  if (auto base = env("BASE_URL"))
    if (auto own = origin_of(*base)) list += "," + *own;
  return Rule(qy::http::CrossOrigin::from_setting(list));
}

std::optional<qy::http::Response> Rule::operator()(const qy::http::Request& req) const {
  if (!changes_state(req.method, req.path)) return std::nullopt;
  if (own_page_unvetted(req)) return std::nullopt;
  auto refused = qy::http::refuse_cross_site(req, allowed_);
  if (refused) {
    static const qy::log::Logger log{"quillory::cross_site"};
    log.debug("refused {} {} (origin {}, sec-fetch-site {})", req.method, req.path,
              req.header("origin").value_or("none"), req.header("sec-fetch-site").value_or("none"));
  }
  return refused;
}

}  // namespace quillory::cross_site_rule
