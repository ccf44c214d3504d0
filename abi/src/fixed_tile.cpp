// A tile library whose every render answers one fixed document (a title and
// placeholder markup the tile card fills in from its service): it reads
// nothing and keeps no state. Each library gives its document as
// TILE_ANSWER_HEADER, a header defining kAnswer.
#include <stdlib.h>
#include <string.h>

#include "abi/tile.h"
#include TILE_ANSWER_HEADER

extern "C" __attribute__((visibility("default"))) int tile_ping(void) { return 1; }

// The request (NULL, valid or invalid UTF-8) does not change the answer.
extern "C" __attribute__((visibility("default"))) char* tile_render(const char*) {
  char* out = static_cast<char*>(malloc(sizeof kAnswer));
  if (!out) abort();
  memcpy(out, kAnswer, sizeof kAnswer);
  return out;
}

extern "C" __attribute__((visibility("default"))) void tile_free_result(char* answer) { free(answer); }
