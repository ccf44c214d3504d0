// The mutation guard: POST, PUT, DELETE and PATCH requests to the few
// routes that change a great deal at once (running a plug-in, rescanning the
// priority queue, rebuilding the tile mount table, rewriting every paste
// record) go through only with a session in the tile host's sense; every
// other request passes untouched. The guard keeps no state and is safe on
// every worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::mutation_guard {

struct GuardedRow {
  std::string_view prefix;  // the path equals it, or continues with "/"
  bool exact_or_below;      // false: the path must begin with prefix
  std::string_view reason;
};

// The guarded rows, tried in order.
inline constexpr GuardedRow kGuardedRows[] = {
    {"/plugin/", false, "it runs a registered plugin, and a plugin may run a program"},
    {"/api/priority/scan", true, "it rescans the spool and rewrites the queue"},
    {"/api/tiles/reload", true, "it rebuilds the mount table"},
    {"/upgrade", true, "it rewrites every paste record"},
};

bool guarded_method(std::string_view method);

// The reason of the first row the path meets, when the method is guarded.
// The path is the one the router matches: no query string, compared byte
// for byte.
std::optional<std::string_view> guarded_reason(std::string_view method, std::string_view path);

// "<path> is a mutation that needs a session: <reason>.\n<text>\n"
std::string refusal_body(std::string_view path, std::string_view reason, std::string_view text);

// The guard for the HTTP layer's guard slot (qy::http::App::set_guard):
// nothing for a request that may pass, else the refusal (the check's status,
// "x-tile-auth: required", a plain-text body naming path and reason), with a
// warning logged under quillory::mutation_guard.
struct Guard {
  std::optional<qy::http::Response> operator()(const qy::http::Request& req) const;
};

}  // namespace quillory::mutation_guard
