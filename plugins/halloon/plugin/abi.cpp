// libhalloon.so: the seven exports of the plug-in ABI over the family-A
// front. The handle holds only the table path; every call rereads the table
// and every browse joins its responder's thread before it returns.
#include "abi/yeb_plugin.h"
#include "plugins/common/front_a.hpp"
#include "plugins/halloon/front.hpp"

#define HL_EXPORT extern "C" __attribute__((visibility("default")))

namespace front = qy::plugin::front_a;

HL_EXPORT const char* yeb_plugin_name(void) { return halloon::kName; }
HL_EXPORT const char* yeb_plugin_version(void) { return halloon::kVersion; }
HL_EXPORT const char* yeb_plugin_description(void) { return halloon::kDescription; }

HL_EXPORT void* yeb_plugin_init(const char* config) {
  return front::init<halloon::Config>("mdns", config, halloon::read_config);
}

HL_EXPORT char* yeb_plugin_invoke(void* handle, const char* method, const char* args) {
  return front::invoke<halloon::Config>(handle, method, args, halloon::run);
}

HL_EXPORT void yeb_plugin_free_string(char* answer) { front::free_answer(answer); }

HL_EXPORT void yeb_plugin_destroy(void* handle) { front::destroy<halloon::Config>(handle); }
