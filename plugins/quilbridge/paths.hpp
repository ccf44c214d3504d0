// The handle of the paste-server plug-in and the per-call paths resolved
// from it, the environment and the built-in defaults.
//
// Config is made once by init from the host's configuration text and only
// read afterwards. Paths are resolved afresh at every call (the environment
// and the existence of the default candidates are looked at each time).
// resolve reads the environment: do not call it while another thread
// changes the environment.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/common/front_a.hpp"

namespace quilbridge {

using Json = qy::plugin::front_a::Json;

struct Config {
  std::optional<std::string> base, compiler, registry, source, mounts;
};

// The configuration text as init reads it: empty or blank gives every field
// unset; otherwise a JSON object whose five keys are strings or null. The
// error is the refusal reason ("config is not JSON: …", "config is not an
// object", "config {key} must be a string, got {value}").
std::expected<std::unique_ptr<Config>, std::string> read_config(std::string_view text);

struct Paths {
  std::string base;      // the paste server, no trailing "/"
  std::string compiler;  // the tile service, no trailing "/"
  std::string registry;  // yeb-plugin-registry.json
  std::string source;    // the paste server's source checkout
  std::string mounts;    // one tile mount directory
};

inline constexpr std::string_view kDefaultBase = "http://127.0.0.1:8090";
inline constexpr std::string_view kDefaultCompiler = "http://127.0.0.1:8870";
inline constexpr std::string_view kDefaultMounts = "/mnt/data3/jolv/pastebin-cidrefs/tiles/mounts";

// HOME, or the running account's home when HOME is unset or empty.
std::string home();

Paths resolve(const Config& config);

// {"base", "compiler", "mounts", "registry", "source"}.
Json as_json(const Paths& paths);

// {"error": message, "ok": false}.
inline Json error(std::string_view message) { return qy::plugin::front_a::error(message); }

}  // namespace quilbridge
