// The reason phrases of HTTP status codes (the registered table). Pure
// functions over constant data; safe from any thread.
#pragma once

#include <string_view>

namespace qy::http {

// "Not Found" for 404; "" for a code without a registered phrase, which is
// then sent with an empty reason.
std::string_view reason_phrase(int status);

}  // namespace qy::http
