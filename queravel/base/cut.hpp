// Character cuts of texts: counted in code points, never splitting one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace queravel {

// The first n characters of s (all of s when shorter).
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace queravel
