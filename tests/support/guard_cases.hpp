// The rows every program's tests send where it takes a base path, a link
// prefix or a name that becomes a file name: each must be refused in every
// one of those places (a backslash, a control byte, "//", a climb, a NUL, a
// hidden name, a slash).
#pragma once

#include <string>
#include <vector>

namespace qy::testing {

inline const std::vector<std::string>& refused_paths_and_names() {
  static const std::vector<std::string> rows = {
      "/\\x", "/\t/x", "//x", "/a/../b", std::string("bridge.json\0", 12), ".x", "a/b",
  };
  return rows;
}

}  // namespace qy::testing
