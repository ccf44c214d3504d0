// The link prefix of this folder's pages and status records.
// Reads the environment on each call; any thread.
#pragma once

#include <cstdlib>
#include <string>

#include "lib/text/text.hpp"

namespace quillory::ipfs::detail {

// BASE_PATH, read on every call; unset or not UTF-8 gives the empty prefix.
inline std::string base_path() {
  const char* env = std::getenv("BASE_PATH");
  if (!env || !qy::text::is_valid_utf8(env)) return "";
  return env;
}

}  // namespace quillory::ipfs::detail
