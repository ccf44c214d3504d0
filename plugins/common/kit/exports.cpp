/*
 * Implements the bodies behind the exported C functions, driven by the plug-in's Identity table.
 * The answering exports run inside trapped, convert their C arguments with read and hand the
 * answer out through answer_ptr. A handle made by init_handle carries the configuration text to
 * later invokes, until destroy_handle deletes it.
 */
#include "plugins/common/kit/exports.hpp"

#include <new>

namespace qy::plugin::kit {

std::string invoke_answer(const Identity& id, const Handle* handle, std::string_view method, std::string_view args) {
  if (!handle) return json_error(kNoHandle);
  std::string config = handle->config;
  // The shared names are tested first, so an identity's own method of the same name is never
  // reached.
  if (method == "yeb_needs") return id.needs(config);
  if (method == "yeb_promises") return id.promises();
  if (method == "yeb_probe") return json_probe(id.name, args);
  if (auto answer = id.method(method, args, config)) return *answer;
  return json_error("the " + std::string(id.name) + " plugin keeps no '" + std::string(method) +
                    "': try " + std::string(id.method_list));
}

char* identity_copy(std::string_view text) noexcept {
  // answer_ptr would silently drop a NUL and change the text, so identity text that holds one
  // gives nullptr instead.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return answer_ptr(text);
}

void* init_handle(const char* config) noexcept {
  try {
    return new Handle{read(config)};
  } catch (...) {
    return nullptr;
  }
}

void destroy_handle(void* handle) noexcept { delete static_cast<Handle*>(handle); }

namespace {
// Building the error answer allocates and may throw as well. The inner try turns that into
// nullptr, since an exception leaving a noexcept function would end the host process.
template <class F>
char* trapped(const Identity& id, F&& f) noexcept {
  try {
    std::string answer = f();
    return answer_ptr(answer);
  } catch (...) {
    try {
      return answer_ptr(json_error(id.panicked));
    } catch (...) {
      return nullptr;
    }
  }
}
}  // namespace

char* invoke_export(const Identity& id, void* handle, const char* method, const char* args) noexcept {
  return trapped(id, [&] {
    std::string m = read(method), a = read(args);
    return invoke_answer(id, static_cast<const Handle*>(handle), m, a);
  });
}

char* needs_export(const Identity& id, const char* config) noexcept {
  return trapped(id, [&] { return id.needs(read(config)); });
}

char* promises_export(const Identity& id, const char* ignored) noexcept {
  return trapped(id, [&] {
    (void)read(ignored);
    return id.promises();
  });
}

char* probe_export(const Identity& id, const char* ignored, const char* args) noexcept {
  return trapped(id, [&] {
    (void)read(ignored);
    return json_probe(id.name, read(args));
  });
}

}  // namespace qy::plugin::kit
