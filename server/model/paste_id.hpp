// The one check for paste ids and spool names that come from outside (a
// request, an alias file's content, an index line) before they build a path.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillory::model {

// A paste id is 1 to 251 bytes of UTF-8, does not begin with ".", and holds
// no "/", no "\" and no control character (U+0000-U+001F, U+007F-U+009F).
bool valid_paste_id(std::string_view id);

// A name that may stand directly inside the spool: not empty, not "." or
// "..", no "/" and no NUL byte.
bool direct_spool_name(std::string_view name);

// When path is spool + "/" + a direct spool name, that path; otherwise none.
// Used for paths read from index records (`uucp_path`).
std::optional<std::string> path_inside_spool(std::string_view spool, std::string_view path);

}  // namespace quillory::model
