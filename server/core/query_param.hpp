// The query-string readings the routes share, each with its own rules:
//   priority_param     first piece whose name matches exactly; value
//                      percent-decoded with "+" kept; "" when absent
//   parse_query_param  names and values trimmed; "+" is a space, invalid
//                      UTF-8 replaced; nothing when absent
//   raw_query_term     the text after the first "=" up to the next "=",
//                      not decoded (the CID and IPFS-name searches)
// The typed readers of lib/http (query_pairs, Fields) stay for routes that
// declare their parameters. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"

namespace quillory::handlers {

// The query string of the request is split at "&" (empty pieces skipped),
// each piece at its first "=" (none: empty value); the name is compared
// byte for byte, not decoded. When the decoded value is not valid UTF-8
// the undecoded value is given.
std::string priority_param(const qy::http::Request& req, std::string_view name);
std::string priority_param(std::string_view query, std::string_view name);

// uri is the path and query ("/api/search?q=x"); without a "?" the whole
// text is read as the query.
std::optional<std::string> parse_query_param(std::string_view uri, std::string_view name);

// "q=abc&limit=5" gives "abc&limit"; no "=" gives "".
std::string raw_query_term(std::string_view query);

}  // namespace quillory::handlers
