// The method table of the paste-server plug-in: one call's method text and
// argument text, answered with the call's resolved paths. The C exports
// (plugin/abi.cpp) wrap this in the family-A front.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plugins/quilbridge/paths.hpp"

namespace quilbridge {

inline constexpr const char* kName = "quilbridge";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDescription =
    "pastebin — the application as a plugin: status, plugin inventory, mount configuration produced from yeb "
    "manifests, composition";

// Resolves the paths and answers the method.
std::expected<Json, std::string> run(const Config& config, std::string_view method, std::string_view args);

}  // namespace quilbridge
