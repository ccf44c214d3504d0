// A handler for router tests: answers its name and the path parameters it
// was given, so a test sees which route matched and what it captured.
#pragma once

#include <string>

#include "lib/http/router.hpp"

namespace qy::http::testing {

inline Handler says(std::string what) {
  return [what](Request& r) {
    std::string out = what;
    for (auto& [n, v] : r.params) out += "|" + n + "=" + v;
    return Response::text(200, out);
  };
}

}  // namespace qy::http::testing
