// The shared responders and small text helpers of the route handlers.
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "tessoran/shell/app.hpp"

namespace tessoran {

using Json = nlohmann::json;
using qy::http::Response;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

// 400, plain text.
Response text(std::string message);
// The status and the value as compact JSON ("application/json").
Response json_response(int status, const Json& value);
// 200: the value pretty-printed, escaped, in the fixed tile action page.
Response html_response(const Json& value);
// A status and its plain-text message.
Response plain(int status, std::string message);

// Two-space pretty JSON as the verbs print it; compact should that fail.
std::string pretty(const Json& value);
// Compact JSON that cannot throw (bad UTF-8 written as U+FFFD).
std::string compact(const Json& value);

// The names of the kinds in catalogue order.
std::vector<std::string> tile_names();
std::vector<std::string> names_of(const std::vector<tiles::TilePtr>& kinds);

// A status with its message when no kind has the name (404) or the kind
// declines the text (422).
using RenderError = std::pair<int, std::string>;
std::expected<std::string, RenderError> render(const Catalogue& catalogue, std::string_view name,
                                               std::string_view paste_id, std::string_view base_path,
                                               std::string_view text);

// x-forwarded-prefix without trailing "/"; empty when absent or no base
// path by lib's guard (qy::http::forwarded_prefix).
std::string forwarded_prefix(const qy::http::Headers& headers);
// Form decoding: "+" a space, %XX a byte, other "%" kept; bad UTF-8 → U+FFFD.
std::string url_decode(std::string_view s);
// "&"-separated pieces with "=", decoded; a later name replaces an earlier.
std::map<std::string, std::string> form_map(std::string_view body);
// & < > " ' as entities (the apostrophe as &#x27;).
std::string html_escape(std::string_view s);
// Only A-Z a-z 0-9 - . _ kept.
std::string safe_id(std::string_view id);

// A base path named by a caller is written into links by the kinds, so it
// must be empty or a path of this host (qy::text::is_base_path).
bool acceptable_base_path(std::string_view base_path);
// 400 "base_path must be empty or a path of this host: {why}", the guard's
// reason for this base path.
Response base_path_refused(std::string_view base_path);

}  // namespace tessoran
