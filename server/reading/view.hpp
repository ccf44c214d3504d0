// The HTML and link helpers every page of the server writes with: HTML
// escaping, script string literals, base-path links, the absolute base URL
// of a request, redirects and the client icons; plus the small lint a page
// runs over its own output and the "next steps" action tile.
// All functions are pure (some read BASE_PATH or BASE_URL at each call) and
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/text/text.hpp"

namespace quillory::view {

// " & ' < > as &quot; &amp; &#39; &lt; &gt;; everything else unchanged.
using qy::text::html_escape;

// A double-quoted script string literal that is also valid JSON and cannot
// end a script element or an HTML comment.
std::string js_string(std::string_view s);

// js_string, then html_escape: a string literal inside an HTML attribute.
std::string html_js(std::string_view s);

}  // namespace quillory::view

namespace quillory::handlers {

// A "/paste/..." path under BASE_PATH; any other path unchanged.
std::string with_base_url(std::string_view path);

// Scheme and host the request arrived under: Forwarded, then
// X-Forwarded-Proto / X-Forwarded-Host, then Host, then the loopback address.
struct ConnectionInfo {
  std::string scheme;
  std::string host;
};
ConnectionInfo connection_info(const qy::http::Request& req);

// BASE_URL (trailing "/" removed, base path appended unless already there),
// else scheme://host + base path.
std::string normalized_base_url(const qy::http::Request& req, std::string_view base_path);

// 303 with Location unchanged and an empty body.
qy::http::Response redirect_to(std::string_view location);

// A short icon for the client a paste arrived through ("" for none).
std::string_view client_icon(std::string_view client);

// Problems of a finished page, in check order; empty when clean.
std::vector<std::string> lint_html(std::string_view html);

// The "next steps" buttons that record a choice as a reply paste; the empty
// text for no actions. id and base are server-made and inserted unescaped.
std::string render_actions_tile(std::string_view id, std::string_view base,
                                const std::vector<std::string>& actions);

}  // namespace quillory::handlers
