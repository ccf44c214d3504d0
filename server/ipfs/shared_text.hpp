// Small text helpers shared by this folder's modules: joining error texts
// and reading the link prefix of pages and status records.
// Pure functions (base_path reads the environment on each call); any thread.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/text.hpp"

namespace quillory::ipfs::detail {

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// BASE_PATH, read on every call; unset or not UTF-8 gives the empty prefix.
inline std::string base_path() {
  const char* env = std::getenv("BASE_PATH");
  if (!env || !qy::text::is_valid_utf8(env)) return "";
  return env;
}

}  // namespace quillory::ipfs::detail
