// The refusal of cross-site requests on a program's mutating routes, so
// that a web page the operator happens to visit cannot start runs, builds
// or deploys through the loopback services.
//
// The program's own origin is exactly its own scheme, host and port: "http"
// and the request's Host, when the server's Host check let that Host
// through (a page the program serves under a name it answers to); for a
// Host that is a name (not an address or "localhost"), "https" and that
// Host too, as the operator's proxy serves it. Every
// other origin is foreign, another port of the same host and "localhost"
// for "127.0.0.1" included, unless the program's own setting lists it (a
// CrossOrigin read from that setting's text; "*" there would allow every
// origin and so switch the refusal off). A program reached through a proxy
// under another scheme or port lists that public origin.
//
// A request is refused when
// - it carries an Origin that is neither listed nor the own origin ("null",
//   which sandboxed frames and local files send, included);
// - it carries the own origin but its Sec-Fetch-Site is anything other
//   than "same-origin": the browser says the page was another one;
// - it carries no Origin and Sec-Fetch-Site says "cross-site" or
//   "same-site" (an image or a link on a page of another port or another
//   name of the same site).
// A request with neither field (curl, a script) passes, and so do
// same-origin ones and those from a listed origin.
//
//   router.post("/run", qy::http::same_site_only(run, allowed));
//   if (auto no = qy::http::refuse_cross_site(req, allowed)) return *no;  // inside a handler
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>

#include "lib/http/cross_origin.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/http/router.hpp"

namespace qy::http {

// The Origin is exactly "http://" and the request's Host (a default port
// or case making no difference), or "https://" and a Host that is a name,
// whether or not the Host check looked.
bool names_own_host(const Request& req, std::string_view origin);
// Sec-Fetch-Site is absent or "same-origin".
bool same_origin_or_unsaid(const Request& req);

// The decision alone, for programs that answer the refusal in a form of
// their own (a JSON error object, an empty 403).
bool is_cross_site(const Request& req, const CrossOrigin& allowed = {});

// 403 "cross-site request refused" (plain text) for a refused request.
std::optional<Response> refuse_cross_site(const Request& req, const CrossOrigin& allowed = {});

// h behind refuse_cross_site.
Handler same_site_only(Handler h, CrossOrigin allowed = {});

}  // namespace qy::http
