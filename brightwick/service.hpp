// brightwick's routes under "/flurn/zantor": the page, its two form
// actions, the cached status and events as JSON, start and stop, health.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brightwick/status.hpp"
#include "lib/http/router.hpp"

namespace brightwick {

// 200, application/json, Access-Control-Allow-Origin "*", the body as given.
qy::http::Response json_response(std::string body);

// The command result of `word` as the compact JSON answer.
qy::http::Response daemon_command(const std::string& word, const AppState& state,
                                  const std::vector<std::string>& candidates);

// The four POST routes refuse a cross-site request (lib's rule) with an
// empty 403: a bodiless form post needs no preflight, so any page could
// otherwise start or stop the build.
qy::http::App make_app(std::shared_ptr<AppState> state, std::vector<std::string> candidates);

}  // namespace brightwick
