// Generic JSON values read with the same rules, error texts and positions
// as records: `json` keeps object members sorted by name, `ordered_json`
// keeps them in text order (a repeated name keeps its last value).
// Writing generic values: see writer.hpp (dump).
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qy::json {

std::expected<nlohmann::json, std::string> parse(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered(
    std::string_view text);

}  // namespace qy::json
