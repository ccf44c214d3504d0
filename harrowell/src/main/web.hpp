// The small functions harrowell's handlers share: escaping and percent
// coding, query flags and numbers, form bodies, repository names, the
// public path prefix, the tail of long outputs, the two response builders
// and the output pane. Pure and safe from any thread (prefix_of reads only
// the App's settings).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace harrowell {

struct App;

using QueryMap = std::map<std::string, std::string, std::less<>>;
using FormMap = QueryMap;

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;
std::string html_escape(std::string_view s);
// Unreserved bytes kept, every other as %XX (upper-case hex).
std::string url_encode(std::string_view s);
// "+" a space, %XX a byte, a stray "%" kept; invalid UTF-8 as U+FFFD.
std::string url_decode(std::string_view s);
// "&"-separated pairs with "=" (pieces without one dropped); the later wins.
FormMap form_map(std::string_view body);
// "owner/name" trimmed, when both parts are [A-Za-z0-9._-]+ not led by
// "-" or "."; else none.
std::optional<std::string> valid_repo(std::string_view s);
// The X-Forwarded-Prefix without trailing "/" (qy::http::forwarded_prefix),
// else the configured prefix.
std::string prefix_of(const App& app, const qy::http::Headers& headers);
std::string prefix_of(std::string_view configured, const qy::http::Headers& headers);
// "limit" as a number, else the default; at most 1000.
std::uint64_t limit_of(const QueryMap& query, std::uint64_t fallback);
bool wants_mirrors(const QueryMap& query);
bool wants_refresh(const QueryMap& query);
// The text without trailing white space; longer than max bytes, "…" and
// its last bytes from a character boundary on.
std::string tail(std::string_view text, std::size_t max);

// A tile's HTML as it goes out. Opened by the browser as a page of its own
// (Sec-Fetch-Dest: document), it is wrapped in a whole document whose
// colours keep unstyled links, cells and controls readable on the dark
// tile; fetched for a mount (or by a script), it stays the fragment.
qy::http::Response tile_response(const qy::http::Headers& headers, std::string_view title, std::string fragment);

// Compact JSON, Content-Type application/json.
qy::http::Response json_response(int status, const nlohmann::json& value);
// 403 {"error":"cross-site request refused"} when the request comes from a
// foreign web page (loopback and the App's allowed origins pass).
std::optional<qy::http::Response> refuse_cross_site(const App& app, const qy::http::Request& req);
// The "onboard action" page of one result document.
qy::http::Response html_response(const nlohmann::json& result);
// The output pane: its dialog markup, style and script, the prefix
// written into the script as a literal.
std::string log_pane(std::string_view prefix);

}  // namespace harrowell
