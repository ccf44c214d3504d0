// scrutel's one request dispatcher: the page, the JSON behind it, the live
// view's script and module, and the two POST actions on a finding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/http/router.hpp"
#include "scrutel/config.hpp"

namespace scrutel {

// Request bodies above this are refused with 413.
inline constexpr std::uint64_t kMaxBody = 1u << 20;

namespace assets {
std::string_view page();
std::string_view not_found();
std::string_view live_js();
}  // namespace assets

inline constexpr std::string_view kLiveTag = "<script type=\"module\" src=\"/live.js\"></script>\n";

qy::http::Response json_body(int status, const nlohmann::json& value);
qy::http::Response not_found();
qy::http::Response redirect_home();
std::string url_decode(std::string_view text);
// & < > and the double quote; the single quote stays.
std::string esc_html(std::string_view text);

// The dashboard page for these findings and this state.
std::string render_page(const App& app, const nlohmann::json& findings, const nlohmann::json& state);

// The text of the payload's "id" member.
std::string id_text(const nlohmann::json& payload);

qy::http::Response dispatch_route(const App& app, qy::http::Request& req);

qy::http::App make_app(std::shared_ptr<const App> app);

}  // namespace scrutel
