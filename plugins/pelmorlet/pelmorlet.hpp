// pelmorlet: the publish control of the pelmor Worker repository (plug-in name "pelmor").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugins/common/kit/exports.hpp"
#include "plugins/common/kit/publish.hpp"

namespace pelmorlet {

extern const qy::plugin::kit::PublishProfile kProfile;
extern const qy::plugin::kit::Identity kIdentity;

std::string json_needs(std::string_view config);
std::string json_promises();
// pelmor_state and pelmor_publish; nullopt for any other method.
std::optional<std::string> method(std::string_view method, std::string_view args, std::string_view config);

}  // namespace pelmorlet
