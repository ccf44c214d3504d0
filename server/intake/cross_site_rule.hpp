// The paste server's cross-site rule: a web page on another site must not
// change anything here with the visitor's cookie. Every request that changes
// state (any method but GET, HEAD and OPTIONS, and the few GET routes below
// that change state) goes through lib/http's decision (is_cross_site): a
// foreign or "null" Origin, or no Origin with "Sec-Fetch-Site: cross-site"
// or "same-site", is refused 403 "cross-site request refused". A request
// with neither field (curl, a script) passes as before; so do the server's
// own pages, whose forms and fetches send their own origin.
//
// The server's own origin is exactly its scheme, host and port: "http" and
// the request's own Host (when the Host check is off too: then every name
// reaches the server, and a page under a name someone else pointed here
// carries no cookie of the server's), the origin of BASE_URL (the public
// address behind a proxy), and the origins QUILLORY_CORS_ORIGINS lists (an
// entry "*" there allows every origin and so switches the rule off). Any
// other origin is foreign: a page on another port of this host, or under
// "localhost" when the server is reached as 127.0.0.1, is a stranger.
//
// Rule is immutable once built; safe from every worker and I/O thread (it
// runs in the guard slot and never blocks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/cli/cli.hpp"
#include "lib/http/cross_origin.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::cross_site_rule {

// GET routes that change state, in the router's pattern language: the node
// controls, pinning from the tile, and the animation job of an upload. An
// image tag or a link on any page would otherwise make the server act.
inline constexpr std::string_view kStateChangingGets[] = {
    "/tile/ipfs/start",       "/tile/ipfs/stop",  "/tile/ipfs/restart",
    "/tile/ipfs/pin/{cid}",   "/tile/ipfs/unpin/{cid}", "/pellum/{id}",
};

// True for a request that may change state: its method is none of GET,
// HEAD and OPTIONS, or it asks a route of kStateChangingGets (matched on the
// raw path as the router matches it).
bool changes_state(std::string_view method, std::string_view raw_path);

// "scheme://host[:port]" of a URL, scheme and host lower-cased; none when
// the text names no http or https origin.
std::optional<std::string> origin_of(std::string_view url);

class Rule {
 public:
  explicit Rule(qy::http::CrossOrigin allowed) : allowed_(std::move(allowed)) {}
  // QUILLORY_CORS_ORIGINS with the origin of BASE_URL added.
  static Rule from_environment(const qy::cli::EnvLookup& env = qy::cli::process_env);

  // The refusal of a cross-site request that changes state; nothing for
  // every other request.
  std::optional<qy::http::Response> operator()(const qy::http::Request& req) const;

 private:
  qy::http::CrossOrigin allowed_;
};

}  // namespace quillory::cross_site_rule
