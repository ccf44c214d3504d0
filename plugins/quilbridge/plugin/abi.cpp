// libquilbridge.so: the seven exports of the plug-in ABI over the family-A
// front. The handle holds only the configuration; every call resolves its
// paths afresh and keeps nothing.
#include "abi/yeb_plugin.h"
#include "plugins/common/front_a.hpp"
#include "plugins/quilbridge/front.hpp"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace front = qy::plugin::front_a;

QB_EXPORT const char* yeb_plugin_name(void) { return quilbridge::kName; }
QB_EXPORT const char* yeb_plugin_version(void) { return quilbridge::kVersion; }
QB_EXPORT const char* yeb_plugin_description(void) { return quilbridge::kDescription; }

QB_EXPORT void* yeb_plugin_init(const char* config) {
  return front::init<quilbridge::Config>("quilbridge", config, quilbridge::read_config);
}

QB_EXPORT char* yeb_plugin_invoke(void* handle, const char* method, const char* args) {
  return front::invoke<quilbridge::Config>(handle, method, args, quilbridge::run);
}

QB_EXPORT void yeb_plugin_free_string(char* answer) { front::free_answer(answer); }

QB_EXPORT void yeb_plugin_destroy(void* handle) { front::destroy<quilbridge::Config>(handle); }
