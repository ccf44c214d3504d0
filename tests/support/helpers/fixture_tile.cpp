// A library of the tile ABI for the harness's own tests: it renders
// "<p>" + request + "</p>", answers NULL for the request "null", and counts
// answers not yet given back (fixture_outstanding).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abi/tile.h"

namespace {
std::atomic<int> outstanding{0};
}

extern "C" {

__attribute__((visibility("default"))) int fixture_outstanding(void) { return outstanding.load(); }

int tile_ping(void) { return 1; }

char* tile_render(const char* request) {
  if (!request || std::strcmp(request, "null") == 0) return nullptr;
  const std::string s = std::string("<p>") + request + "</p>";
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  ++outstanding;
  return p;
}

void tile_free_result(char* answer) {
  if (!answer) return;
  --outstanding;
  std::free(answer);
}

}  // extern "C"
