// Paste fetch from the paste server's raw route, the JSON post to a worker
// with its answer relayed, and the two routes that drive a worker by
// action name (proof builds on provenor, program runs on the Rust worker).
// Each call blocks its thread: the routes run on the outbound-wait pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "tessoran/shell/respond.hpp"

namespace tessoran {

// The paste text, or why not: "not a paste id: \"…\"" (no request),
// "GET {url}: {client error}", "GET {url}: HTTP {status} — {first 200
// characters of the trimmed body}". At most kPasteCap bytes are read.
std::expected<std::string, std::string> fetch_raw(const App& app, std::string_view id);

// POSTs the value as JSON (60 s, answer capped at kWorkerCap) and relays
// the worker's status and body with its content type (or the JSON or, with
// html, the HTML one) and "cache-control: no-store"; 502 plain text when
// the worker cannot be reached or its body not read.
Response forward(const App& app, const std::string& url, Json body, bool html);

// POST /api/lean/{action}/{id} and POST /api/rust-eval/{action}/{id}.
Response api_lean(const AppPtr& app, qy::http::Request& req);
Response api_rust_eval(const AppPtr& app, qy::http::Request& req);

}  // namespace tessoran
