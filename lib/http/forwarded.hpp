// The public path prefix a proxy announces for a program's routes, read
// from the request's "X-Forwarded-Prefix" field. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "lib/http/request.hpp"

namespace qy::http {

// The first "X-Forwarded-Prefix" value with every trailing "/" removed ("/"
// alone gives ""). None when the field is absent or its value is no base
// path by qy::text::is_base_path: such a value would put another site or a
// climb in front of the links a page writes.
std::optional<std::string> forwarded_prefix(const Headers& headers);

}  // namespace qy::http
