// What the module needs of a C++ runtime, on wasi-libc's malloc alone:
// the module links no C++ library (its strings and streams would import
// the host's files and clock).
#include <stddef.h>
#include <stdlib.h>

void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) __builtin_trap();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }
