// The chunk-size model: successful splits of the log as points, fitted
// pooled and per writer (lib/qrlog/fit.hpp), with this worker's ratios and
// notes.
// Pure functions; safe from any thread.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catenox/telemetry.hpp"
#include "lib/qrlog/fit.hpp"

namespace catenox::model {

using qy::qrlog::Fit;
using qy::qrlog::Model;
using qy::qrlog::Point;

Model build(const std::vector<telemetry::Event>& events, const telemetry::Aggregates& aggregates);

nlohmann::json to_json(const Model& m);

}  // namespace catenox::model
