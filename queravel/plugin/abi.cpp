// The plug-in face of the repository queue. Each invoke runs one operation
// on a thread of its own and joins it; no exception reaches the host, and
// the library keeps no state between calls.
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "abi/yeb_plugin.h"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "queravel/ops/detached.hpp"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string text_of(const char* s) { return s ? qy::text::utf8_lossy(s) : std::string(); }

}  // namespace

QV_EXPORT const char* yeb_plugin_name(void) { return "queravel"; }
QV_EXPORT const char* yeb_plugin_version(void) { return "0.1.0"; }
QV_EXPORT const char* yeb_plugin_description(void) {
  return "Queravel, org activity trace and large-file plan: measures, renders the tile, and "
         "publishes the mount";
}

QV_EXPORT void* yeb_plugin_init(const char*) { return reinterpret_cast<void*>(1); }

QV_EXPORT char* yeb_plugin_invoke(void*, const char* op, const char* request_json) {
  try {
    std::string name = text_of(op), args = text_of(request_json);
    const std::string text =
        qy::json::dump(queravel::abi::answer_on_thread([&name, &args]() {
          return queravel::abi::run_detached(std::move(name), std::move(args));
        }));
    // Compact JSON escapes control characters; this only guards the C string.
    if (text.find('\0') != std::string::npos) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

QV_EXPORT void yeb_plugin_free_string(char* answer) { std::free(answer); }

QV_EXPORT void yeb_plugin_destroy(void*) {}
