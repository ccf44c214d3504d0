// Page templates compiled into the program (read-only data, safe from any
// thread). Slots are written {{N}} and filled by fill_template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillory::reading::assets {

std::string_view paste_page();
std::string_view home_page();

}  // namespace quillory::reading::assets

namespace quillory::reading {

// Replaces every {{N}} with slots[N]; a slot number without a value is left
// empty.
std::string fill_template(std::string_view tpl, const std::vector<std::string>& slots);

}  // namespace quillory::reading
