// Page templates compiled into the program (read-only data, safe from any
// thread). Slots are written {{N}} and filled by fill_template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text/template.hpp"

namespace quillory::reading::assets {

std::string_view paste_page();
std::string_view home_page();

}  // namespace quillory::reading::assets

namespace quillory::reading {

using qy::text::fill_template;

}  // namespace quillory::reading
