// Page templates with numbered slots: {{N}} is replaced by slots[N]. Pure;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qy::text {

// Replaces every {{N}} with slots[N]; a slot number without a value is left
// empty, and "{{" not followed by digits and "}}" stays as it is.
std::string fill_template(std::string_view tpl, const std::vector<std::string>& slots);

}  // namespace qy::text
