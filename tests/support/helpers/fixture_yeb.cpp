// A plug-in of the yeb ABI for the harness's own tests. It echoes its
// operation, request and configuration, and counts the answers it handed
// out and got back (fixture_outstanding, fixture_bad_frees), so a test can
// tell that the host gave every answer back exactly once. Built twice:
// with static identity texts, and (FIXTURE_OWNED_IDENTITY) with identity
// copies the host must free.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "abi/yeb_plugin.h"

namespace {

std::mutex mu;
// Function-local, so it goes with the library when the host unloads it.
std::set<char*>& live() {
  static std::set<char*> s;
  return s;
}
std::atomic<int> bad_frees{0};
std::atomic<int> handles{0};

char* hand_out(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  std::lock_guard lock(mu);
  live().insert(p);
  return p;
}

const char* or_null(const char* s) { return s ? s : "(null)"; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int fixture_outstanding(void) {
  std::lock_guard lock(mu);
  return static_cast<int>(live().size()) + handles.load();
}
__attribute__((visibility("default"))) int fixture_bad_frees(void) { return bad_frees.load(); }

#ifdef FIXTURE_OWNED_IDENTITY
const char* yeb_plugin_name(void) { return hand_out("fixture-owned"); }
const char* yeb_plugin_version(void) { return hand_out("0.2.0"); }
char* yeb_plugin_needs(const char* config) { return hand_out(std::string("needs ") + or_null(config)); }
char* yeb_plugin_probe(const char* first, const char* args) {
  return hand_out(std::string("probe ") + or_null(first) + " " + or_null(args));
}
#else
const char* yeb_plugin_name(void) { return "fixture"; }
const char* yeb_plugin_version(void) { return "0.1.0"; }
int yeb_plugin_has_search(void) { return 1; }
int yeb_plugin_has_find(void) { return 0; }
#endif

void* yeb_plugin_init(const char* config) {
  if (config && std::strcmp(config, "refuse") == 0) return nullptr;
  ++handles;
  return new std::string(or_null(config));
}

char* yeb_plugin_invoke(void* handle, const char* op, const char* request) {
  if (op && std::strcmp(op, "null") == 0) return nullptr;
  const std::string config = handle ? *static_cast<std::string*>(handle) : "(no handle)";
  return hand_out(std::string(or_null(op)) + "|" + or_null(request) + "|" + config);
}

void yeb_plugin_free_string(char* answer) {
  if (!answer) return;
  std::lock_guard lock(mu);
  if (live().erase(answer) == 0) {
    ++bad_frees;
    return;
  }
  std::free(answer);
}

void yeb_plugin_destroy(void* handle) {
  if (!handle) return;
  --handles;
  delete static_cast<std::string*>(handle);
}

}  // extern "C"
