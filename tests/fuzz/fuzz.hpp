// What the fuzz targets share: a check that ends the run loudly (so the
// fuzzer keeps the input as a crash) and the input seen as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qy::fuzz {

inline void check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qy::fuzz

#define QL_FUZZ_CHECK(cond) ::qy::fuzz::check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)

// Every target defines this entry point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
