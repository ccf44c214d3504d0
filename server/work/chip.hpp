// The small label-and-value chip of the task cards and the cross-reference
// pages: <span class="chip">{label} {value}</span>, both escaped for markup
// ("'" as "&#x27;"), or "" when the value is empty or only white space.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillory::xref {

std::string chip(std::string_view label, std::string_view value);

}  // namespace quillory::xref
