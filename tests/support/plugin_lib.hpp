// A built shared object driven as a host drives it: loaded with dlopen,
// reached only through dlsym. YebPlugin speaks the plug-in ABI
// (abi/yeb_plugin.h) and TileLib the tile ABI (abi/tile.h); both hand every
// answer back through the library's own free export, exactly once.
//
//   qy::testing::YebPlugin p(LIBFOO_SO);
//   ASSERT_TRUE(p.loaded()) << p.error();
//   EXPECT_EQ(p.call("status", "{}"), R"({"ok":true})");
//   EXPECT_EQ(p.static_text("yeb_plugin_name"), "foo");      // identity kept by the library
//   EXPECT_EQ(p.owned_text("yeb_plugin_name"), "foo");       // identity copies the host frees
//   EXPECT_EQ(p.text_export<const char*>("yeb_plugin_needs", "{}"), "…");
//
// Header-only. One object may be used from one thread at a time; the
// library itself decides whether several objects may call it at once.
#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>
#include <utility>

#include "abi/tile.h"
#include "abi/yeb_plugin.h"

namespace qy::testing {

class PluginLib {
 public:
  explicit PluginLib(const std::string& path) : path_(path) {
    ::dlerror();
    h_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h_) {
      const char* e = ::dlerror();
      error_ = e ? e : "dlopen failed";
    }
  }
  ~PluginLib() {
    if (h_) ::dlclose(h_);
  }
  PluginLib(const PluginLib&) = delete;
  PluginLib& operator=(const PluginLib&) = delete;

  bool loaded() const { return h_ != nullptr; }
  const std::string& error() const { return error_; }  // dlopen's text when not loaded
  const std::string& path() const { return path_; }

  // The export as a function pointer, or nullptr when the library lacks it.
  template <class F>
  F sym(const char* name) const {
    return h_ ? reinterpret_cast<F>(::dlsym(h_, name)) : nullptr;
  }
  bool has(const char* name) const { return h_ && ::dlsym(h_, name) != nullptr; }

 private:
  std::string path_;
  void* h_ = nullptr;
  std::string error_;
};

// "(missing export NAME)", the answer of a call whose export is absent, so
// a test comparing answers shows what was wrong.
inline std::string missing_export(const char* name) { return std::string("(missing export ") + name + ")"; }

class YebPlugin : public PluginLib {
 public:
  using PluginLib::PluginLib;

  // One whole host cycle: init(config), invoke(handle, op, request), free the
  // answer, destroy(handle) when exported. nullopt when invoke answers NULL.
  // A NULL op, request or config is passed as NULL.
  std::optional<std::string> call(const char* op, const char* request, const char* config = "{}") const {
    auto init = sym<yeb_plugin_init_fn>("yeb_plugin_init");
    auto invoke = sym<yeb_plugin_invoke_fn>("yeb_plugin_invoke");
    auto free_string = sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string");
    auto destroy = sym<yeb_plugin_destroy_fn>("yeb_plugin_destroy");
    if (!init) return missing_export("yeb_plugin_init");
    if (!invoke) return missing_export("yeb_plugin_invoke");
    if (!free_string) return missing_export("yeb_plugin_free_string");
    void* handle = init(config);
    std::optional<std::string> out = take(invoke(handle, op, request), free_string);
    if (destroy) destroy(handle);
    return out;
  }

  // An identity text the library keeps (never freed by the host); nullopt
  // when not exported or NULL.
  std::optional<std::string> static_text(const char* name) const {
    auto f = sym<yeb_plugin_identity_fn>(name);
    if (!f) return std::nullopt;
    const char* s = f();
    return s ? std::optional<std::string>(s) : std::nullopt;
  }

  // An identity text that is a new copy per call, handed back through
  // yeb_plugin_free_string.
  std::optional<std::string> owned_text(const char* name) const {
    auto f = sym<yeb_plugin_identity_fn>(name);
    if (!f) return std::nullopt;
    return take(const_cast<char*>(f()), sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string"));
  }

  // Any other text-returning export taking text arguments (needs, promises,
  // probe, …): called, its answer copied and freed.
  template <class... Args>
  std::optional<std::string> text_export(const char* name, Args... args) const {
    auto f = sym<char* (*)(Args...)>(name);
    if (!f) return std::nullopt;
    return take(f(args...), sym<yeb_plugin_free_string_fn>("yeb_plugin_free_string"));
  }

  // An optional predicate: nullopt when not exported.
  std::optional<bool> predicate(const char* name) const {
    auto f = sym<yeb_plugin_predicate_fn>(name);
    if (!f) return std::nullopt;
    return f() != 0;
  }

 private:
  static std::optional<std::string> take(char* answer, yeb_plugin_free_string_fn free_string) {
    if (!answer) return std::nullopt;
    std::string out = answer;
    if (free_string) free_string(answer);
    return out;
  }
};

class TileLib : public PluginLib {
 public:
  using PluginLib::PluginLib;

  // tile_ping(), or nullopt when not exported.
  std::optional<int> ping() const {
    auto f = sym<tile_ping_fn>("tile_ping");
    if (!f) return std::nullopt;
    return f();
  }
  // tile_render(request), the answer copied and given back through
  // tile_free_result; nullopt when the library answers NULL.
  std::optional<std::string> render(const char* request) const {
    auto render = sym<tile_render_fn>("tile_render");
    auto free_result = sym<tile_free_result_fn>("tile_free_result");
    if (!render) return missing_export("tile_render");
    if (!free_result) return missing_export("tile_free_result");
    char* answer = render(request);
    if (!answer) return std::nullopt;
    std::string out = answer;
    free_result(answer);
    return out;
  }
};

}  // namespace qy::testing
