// The five exported functions of the findings view, in the native shared
// library and the WebAssembly module alike.
#include <stdint.h>

#include "abi/findings_view.h"
#include "lensamel/view.hpp"

#if defined(__wasm__)
#define LENSAMEL_EXPORT(name) extern "C" __attribute__((export_name(#name)))
namespace {
// One thread only: the guard does nothing.
struct Guard {
  Guard() {}
};
}  // namespace
#else
#include <pthread.h>
#define LENSAMEL_EXPORT(name) extern "C" __attribute__((visibility("default")))
namespace {
pthread_mutex_t result_mutex = PTHREAD_MUTEX_INITIALIZER;
struct Guard {
  Guard() { pthread_mutex_lock(&result_mutex); }
  ~Guard() { pthread_mutex_unlock(&result_mutex); }
};
}  // namespace
#endif

namespace {
// RESULT: the latest render's bytes, owned here.
char* result_ptr = nullptr;
size_t result_len = 0;
}  // namespace

#if !defined(__wasm__)
// A host that unloads the library does not leave the last result behind.
__attribute__((destructor)) static void free_result() {
  Guard g;
  free(result_ptr);
  result_ptr = nullptr;
  result_len = 0;
}
#endif

LENSAMEL_EXPORT(alloc) uint8_t* alloc(size_t len) {
  if (len == 0) return reinterpret_cast<uint8_t*>(1);
  if (len > SIZE_MAX / 2) __builtin_trap();  // beyond the largest signed size
  void* p = malloc(len);
  if (!p) __builtin_trap();
  return static_cast<uint8_t*>(p);
}

LENSAMEL_EXPORT(dealloc) void dealloc(uint8_t* ptr, size_t len) {
  if (len != 0) free(ptr);
}

LENSAMEL_EXPORT(render) int32_t render(const uint8_t* findings_ptr, size_t findings_len, const uint8_t* state_ptr,
                                       size_t state_len) {
  lensamel::Buf out;
  lensamel::render_result(findings_len ? reinterpret_cast<const char*>(findings_ptr) : "", findings_len,
                          state_len ? reinterpret_cast<const char*>(state_ptr) : "", state_len, out);
  const size_t n = out.size();
  char* bytes = out.release();
  char* old;
  {
    Guard g;
    old = result_ptr;
    result_ptr = bytes;
    result_len = n;
  }
  free(old);
  return 0;
}

LENSAMEL_EXPORT(out_ptr) const uint8_t* out_ptr(void) {
  Guard g;
  return reinterpret_cast<const uint8_t*>(result_ptr);
}

LENSAMEL_EXPORT(out_len) size_t out_len(void) {
  Guard g;
  return result_len;
}
