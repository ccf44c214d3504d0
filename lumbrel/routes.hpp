// The route table behind the front: health, the page, the pipelines and
// approvals branches, the form actions and the 404 route list.
#pragma once

#include <memory>
#include <string>

#include "lib/http/response.hpp"
#include "lumbrel/engine.hpp"
#include "lumbrel/front.hpp"

namespace lumbrel {

qy::http::Response route(const std::shared_ptr<App>& app, const Incoming& in, const std::string& norm);

// The "paths" of the 404 answer.
const nlohmann::json& route_list();

}  // namespace lumbrel
