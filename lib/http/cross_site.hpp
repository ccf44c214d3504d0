// The refusal of cross-site requests on a program's mutating routes, so
// that a web page the operator happens to visit cannot start runs, builds
// or deploys through the loopback services.
//
// A request passes when its Origin is allowed: a loopback origin, or one
// the program's own setting lists (a CrossOrigin read from that setting's
// text; "*" there would allow every origin and so switch the refusal off),
// or the request's own Host when the server's Host check let that Host
// through (a page the program serves under a name it answers to).
// Otherwise it is refused when its Sec-Fetch-Site field says "cross-site",
// or when it carries any Origin at all ("null", which sandboxed frames and
// local files send, included). A request with neither field (curl, a
// script) passes, and so do same-origin and same-site ones without a
// foreign Origin.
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

// The decision alone, for programs that answer the refusal in a form of
// their own (a JSON error object, an empty 403).
bool is_cross_site(const Request& req, const CrossOrigin& allowed = {});

// 403 "cross-site request refused" (plain text) for a refused request.
std::optional<Response> refuse_cross_site(const Request& req, const CrossOrigin& allowed = {});

// h behind refuse_cross_site.
Handler same_site_only(Handler h, CrossOrigin allowed = {});

}  // namespace qy::http
