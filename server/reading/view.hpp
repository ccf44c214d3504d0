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
#include "server/core/base_url.hpp"

namespace quillory::view {

// The escapers of lib/text under the names the pages use.
using qy::text::html_escape;
using qy::text::html_js;
using qy::text::js_string;

}  // namespace quillory::view

namespace quillory::handlers {

// A "/paste/..." path under BASE_PATH; any other path unchanged.
std::string with_base_url(std::string_view path);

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
