// Decimal text to the nearest 64-bit float, correctly rounded, on no C
// library number reader (wasi-libc's would bring imports into the module).
#pragma once

#include <stddef.h>

namespace lensamel {

// s is a JSON number's text (already checked). overflow is set, and the
// result is an infinity, when the value is beyond the float range.
double decimal_to_double(const char* s, size_t n, bool& overflow);

}  // namespace lensamel
