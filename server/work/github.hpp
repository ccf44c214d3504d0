// Where GitHub lives: the web host name that task documents mention
// repositories under, and the web address links to repositories start with.
#pragma once

#include <string_view>

namespace quillory::github {

inline constexpr std::string_view kHost = "github.com";
inline constexpr std::string_view kWebBase = "https://github.com";

}  // namespace quillory::github
