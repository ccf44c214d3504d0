// libaimwright.so: the tile of the planner service aimwright. Every render answers the same fixed
// document (a title and placeholder markup the tile card fills in from the
// service); the library reads nothing and keeps no state.
#include <stdlib.h>
#include <string.h>

#include "abi/tile.h"

namespace {

// {"html": the markup, "title": the title}, compact.
constexpr char kAnswer[] =
    "{\"html\":\"<div class=\\\"goap-planner-tile\\\">\\n        <h2>GOAP Planner Tile View</h2>\\n        <p><strong>Status:</strong> querying tarquel-planner</p>\\n        <div id=\\\"goap-state\\\">loading…</div>\\n        <div id=\\\"goap-plan\\\">loading…</div>\\n        <div id=\\\"aimwright-tasks\\\">loading…</div>\\n        <div id=\\\"goap-agents\\\">loading…</div>\\n    </div>\",\"title\":\"GOAP Planner Tile View\"}";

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
