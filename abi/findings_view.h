/* The findings view interface: five functions over the library's memory.
 * A host allocates a buffer for each UTF-8 JSON input with alloc, copies
 * the bytes in, calls render, copies out_len() bytes from out_ptr() before
 * the next render, then frees its inputs with dealloc. The result (always
 * a JSON object: {"counts", "rows"} or {"error"}) belongs to the library
 * and lives until the next render. Sizes and pointers are 32-bit in the
 * WebAssembly build, which exports these and its memory and imports
 * nothing. */
#ifndef QUILLORY_ABI_FINDINGS_VIEW_H
#define QUILLORY_ABI_FINDINGS_VIEW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* len bytes (alignment 1); 0 gives the placeholder (uint8_t*)1. Out of
 * memory, or len above the largest signed size, ends the process. */
uint8_t* alloc(size_t len);
/* Frees a buffer of alloc(len); len 0 frees nothing. */
void dealloc(uint8_t* ptr, size_t len);
/* Always 0; a zero length reads nothing of its pointer. */
int32_t render(const uint8_t* findings_ptr, size_t findings_len, const uint8_t* state_ptr, size_t state_len);
/* Null and 0 until the first render. */
const uint8_t* out_ptr(void);
size_t out_len(void);

#ifdef __cplusplus
}
#endif

#endif
