// Approvals: questions put to a human, their prompt paste, the card that
// shows one with its answer form, and the routes that create, list, read
// and take them. App::decide records the answer.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/http/response.hpp"
#include "lumbrel/engine.hpp"
#include "lumbrel/front.hpp"

namespace lumbrel {

nlohmann::json approval_paste(const std::string& pipeline, const std::string& id, const std::string& question,
                              const std::string& detail);
std::string approval_card(const nlohmann::json& record);

// The "created" member as a number, 0 when missing.
double created_of(const nlohmann::json& record);
// All records, newest "created" first.
std::vector<nlohmann::json> sorted_approvals(const App& app);

// POST /api/approvals.
qy::http::Response create_approval(App& app, const Incoming& in);
// GET /api/approvals.
qy::http::Response approval_list(const App& app);

}  // namespace lumbrel
