// The process's status answers: GET /health, /api/version and
// /api/diagnostics, and the fixed records of the demonstration blackboard
// tile. Each answer is a compact JSON object with its members in byte order
// of their keys. The build identity comes from server/core/build_commit.
// All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillory::web_tiles {

// The running program's path from /proc/self/exe; "" when unreadable or not
// UTF-8.
std::string running_binary();

std::string health_body(std::string_view binary);
std::string version_body(std::string_view binary);
// Counts /proc/self/fd (the listing's own descriptor included) and groups
// the readable UTF-8 link targets by extension_key.
std::string diagnostics_body(std::string_view binary);

// The extension of a link target's last path component: the text after its
// last "."; "(none)" when there is no "." or the only one leads the name
// (sockets, pipes, /dev/null); "" for a name ending in ".".
std::string extension_key(std::string_view target);

// The blackboard tile's fixed answers ("status", "health"), and the
// refusal of "start" and "stop", which answer 501: nothing runs here.
std::string blackboard_body(std::string_view which);

}  // namespace quillory::web_tiles
