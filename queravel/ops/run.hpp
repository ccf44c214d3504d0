// The one entry to the repository queue's operations, shared by the
// program `queravel` and the plug-in: parses the argument string, then runs
// the operation the name picks from the six-name table. Answers a JSON
// value (objects with sorted keys) or a one-line error text. Runs on the
// caller's thread; operations may start threads of their own.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace queravel {

using Answer = std::expected<nlohmann::json, std::string>;

// all, activity, bigfiles, queue, register, tile
const std::array<std::string_view, 6>& verbs();
// The six verbs joined with ", ".
std::string known_verbs();

Answer run(std::string_view verb, std::string_view arguments);

}  // namespace queravel
