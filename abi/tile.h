/*
 * The tile C ABI: shared objects that render one request text to an
 * answer text.
 *
 * tile_ping() must return 1 for a live, complete library. tile_render takes
 * a NUL-terminated UTF-8 request (a tile request as compact JSON, or a
 * paste's text for libraries of the tiles directory) and returns a
 * NUL-terminated answer owned by the library, or NULL; every non-NULL answer
 * is handed back exactly once through tile_free_result. A library may be
 * called from several threads; the paste server's tiles directory calls it
 * one call at a time.
 */
#ifndef QUILLORY_ABI_TILE_H
#define QUILLORY_ABI_TILE_H

#ifdef __cplusplus
extern "C" {
#endif

int tile_ping(void);
char* tile_render(const char* request);
void tile_free_result(char* answer);

typedef int (*tile_ping_fn)(void);
typedef char* (*tile_render_fn)(const char*);
typedef void (*tile_free_result_fn)(char*);

#ifdef __cplusplus
}
#endif

#endif
