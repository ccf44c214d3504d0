// Small fixtures shared by the tile tests: a temporary directory and a
// scoped environment variable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/crypto/crypto.hpp"

namespace tiles_test {

// Owns the directory and deletes it on destruction, so do not copy one: the first copy destroyed
// would remove the tree under the other.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("ql-tiles-" + qy::crypto::random_hex(6));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The old value is copied before setenv can invalidate the pointer; an empty optional records
    // that the variable was unset, so the destructor unsets it again.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

inline std::string fixture(const std::string& name) {
  return std::string(QL_TILE_FIXTURES) + "/lib" + name + ".so";
}

}  // namespace tiles_test
