// libmarrowcap.so: the tile of the proof service marrowcap. Every render answers the same fixed
// document (a title and placeholder markup the tile card fills in from the
// service); the library reads nothing and keeps no state.
#include <stdlib.h>
#include <string.h>

#include "abi/tile.h"

namespace {

// {"html": the markup, "title": the title}, compact.
constexpr char kAnswer[] =
    "{\"html\":\"<div class=\\\"marrowcap\\\">\\n        <h2>Lirrow — Zantor Launch Dialog Proof</h2>\\n        <p><strong>Status:</strong> querying Zantor dashboard</p>\\n        <div id=\\\"lirrow-state\\\">loading…</div>\\n        <div id=\\\"lirrow-proofs\\\">loading…</div>\\n    </div>\",\"title\":\"Lirrow — Zantor Launch Dialog Proof\"}";

}  // namespace

extern "C" __attribute__((visibility("default"))) int tile_ping(void) { return 1; }

// The request (NULL, valid or invalid UTF-8) does not change the answer.
extern "C" __attribute__((visibility("default"))) char* tile_render(const char*) {
  char* out = static_cast<char*>(malloc(sizeof kAnswer));
  if (!out) abort();
  memcpy(out, kAnswer, sizeof kAnswer);
  return out;
}

extern "C" __attribute__((visibility("default"))) void tile_free_result(char* answer) { free(answer); }
