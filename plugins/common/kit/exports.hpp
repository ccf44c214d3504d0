// The ten family-B exports of a deployment plug-in, made from its identity
// table. A plug-in's abi.cpp defines one `Identity` and expands
// QL_PLUGIN_KIT_EXPORTS(that identity) once; the kit is linked into each
// shared object, whose version script keeps only these ten names.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "abi/yeb_plugin.h"
#include "plugins/common/kit/kit.hpp"
#include "plugins/common/kit/needs.hpp"

namespace qy::plugin::kit {

struct Identity {
  std::string_view name;         // answered by yeb_plugin_name, used in answers
  std::string_view version;
  std::string_view description;  // one line
  std::string_view panicked;     // "<name> plugin panicked"
  // The plug-in's own needs (against the configuration text) and promises.
  std::string (*needs)(std::string_view config);
  std::string (*promises)();
  // Its own methods; nullopt for a method it does not know.
  std::optional<std::string> (*method)(std::string_view method, std::string_view args, std::string_view config);
  // "the <name> plugin keeps no '<method>': try ..." list after "try ".
  std::string_view method_list;
};

struct Handle {
  std::string config;
};

inline constexpr std::string_view kNoHandle = "no handle: call yeb_plugin_init first";

// The answer of one invoke (steps inside the panic trap).
std::string invoke_answer(const Identity& id, const Handle* handle, std::string_view method, std::string_view args);
// The export bodies, trapped: an unexpected failure answers id.panicked.
char* identity_copy(std::string_view text) noexcept;
void* init_handle(const char* config) noexcept;
void destroy_handle(void* handle) noexcept;
char* invoke_export(const Identity& id, void* handle, const char* method, const char* args) noexcept;
char* needs_export(const Identity& id, const char* config) noexcept;
char* promises_export(const Identity& id, const char* ignored) noexcept;
char* probe_export(const Identity& id, const char* ignored, const char* args) noexcept;

}  // namespace qy::plugin::kit

#define QL_KIT_EXPORT extern "C" __attribute__((visibility("default")))

#define QL_PLUGIN_KIT_EXPORTS(ID)                                                                              \
  QL_KIT_EXPORT const char* yeb_plugin_name(void) { return ::qy::plugin::kit::identity_copy((ID).name); }     \
  QL_KIT_EXPORT const char* yeb_plugin_version(void) { return ::qy::plugin::kit::identity_copy((ID).version); } \
  QL_KIT_EXPORT const char* yeb_plugin_description(void) {                                                    \
    return ::qy::plugin::kit::identity_copy((ID).description);                                                \
  }                                                                                                           \
  QL_KIT_EXPORT void* yeb_plugin_init(const char* config) { return ::qy::plugin::kit::init_handle(config); }  \
  QL_KIT_EXPORT char* yeb_plugin_invoke(void* handle, const char* method, const char* args) {                 \
    return ::qy::plugin::kit::invoke_export((ID), handle, method, args);                                      \
  }                                                                                                           \
  QL_KIT_EXPORT void yeb_plugin_free_string(char* answer) { std::free(answer); }                              \
  QL_KIT_EXPORT void yeb_plugin_destroy(void* handle) { ::qy::plugin::kit::destroy_handle(handle); }          \
  QL_KIT_EXPORT char* yeb_plugin_needs(const char* config) { return ::qy::plugin::kit::needs_export((ID), config); } \
  QL_KIT_EXPORT char* yeb_plugin_promises(const char* arg) {                                                  \
    return ::qy::plugin::kit::promises_export((ID), arg);                                                     \
  }                                                                                                           \
  QL_KIT_EXPORT char* yeb_plugin_probe(const char* first, const char* args) {                                 \
    return ::qy::plugin::kit::probe_export((ID), first, args);                                                \
  }
