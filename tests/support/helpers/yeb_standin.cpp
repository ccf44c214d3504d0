// A stand-in for the outside `yeb` tool: `yeb invoke <target> <method>
// [args]` loads the shared object named for <target> in QL_YEB_PLUGINS
// ("name=/path/lib.so:name2=/path2.so"), runs init with QL_YEB_CONFIG (or
// "{}" when unset), invoke, free and destroy, prints the answer and exits 0. An unknown target, a missing
// library or a NULL answer exits 1 with one line on stderr.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abi/yeb_plugin.h"

namespace {

std::string library_of(const std::string& target) {
  const char* map = std::getenv("QL_YEB_PLUGINS");
  if (!map) return {};
  std::string s(map);
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    std::string entry = s.substr(start, end - start);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos && entry.substr(0, eq) == target) return entry.substr(eq + 1);
    start = end + 1;
  }
  return {};
}

int fail(const std::string& why) {
  std::fprintf(stderr, "yeb: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "invoke") != 0)
    return fail("usage: yeb invoke <target> <method> [args]");
  std::string target = argv[2];
  std::string lib = library_of(target);
  if (lib.empty()) return fail("unknown plugin " + target);
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return fail(std::string("cannot load ") + lib + ": " + ::dlerror());
  auto init = reinterpret_cast<yeb_plugin_init_fn>(::dlsym(h, "yeb_plugin_init"));
  auto invoke = reinterpret_cast<yeb_plugin_invoke_fn>(::dlsym(h, "yeb_plugin_invoke"));
  auto free_string = reinterpret_cast<yeb_plugin_free_string_fn>(::dlsym(h, "yeb_plugin_free_string"));
  auto destroy = reinterpret_cast<yeb_plugin_destroy_fn>(::dlsym(h, "yeb_plugin_destroy"));
  if (!init || !invoke || !free_string) return fail(lib + " lacks the plug-in exports");
  const char* config = std::getenv("QL_YEB_CONFIG");
  void* handle = init(config ? config : "{}");
  char* answer = invoke(handle, argv[3], argc > 4 ? argv[4] : "{}");
  if (destroy) destroy(handle);
  if (!answer) return fail("no answer");
  std::fputs(answer, stdout);
  std::fputc('\n', stdout);
  free_string(answer);
  ::dlclose(h);
  return 0;
}
