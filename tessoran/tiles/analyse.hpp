// The composition analysis over the real tile catalogue: what the shell's
// compose route and verb and the composition kind call.
#pragma once

#include <string_view>

#include "tessoran/compose/analysis.hpp"
#include "tessoran/compose/report.hpp"

namespace tessoran::compose {

// analyse_with over the eighteen kinds of tessoran::tiles::all().
Report analyse(std::string_view text, std::string_view paste_id, std::string_view base_path);

}  // namespace tessoran::compose
