// Plug-in registration: installs libqueravel.so under
// $HOME/yeb-server/plugins/queravel with its manifest and puts one entry
// for it into the platform's registry, keeping every other plug-in's entry.
// The registry is changed under a lock; unreadable bytes are kept aside.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/base/opts.hpp"

namespace queravel::abi {

inline constexpr std::string_view kBuildCommand = "cmake --build build --target queravel_plugin";
inline constexpr std::string_view kSourceFile = "queravel/plugin/abi.cpp";

// Where the library is looked for, in order: beside the running program
// (when its directory is known), then root/crates/target/{release,debug}.
std::vector<std::filesystem::path> shared_object_candidates();
// The first candidate that exists, else "no libqueravel.so found; build it
// with `…` (tried …)".
std::expected<std::filesystem::path, std::string> find_shared_object();

// manifest.json's object (sorted keys).
nlohmann::json manifest();
// This plug-in's registry entry.
nlohmann::json registry_entry(const std::filesystem::path& plugin_dir);

// The "register" operation. Only the command line may name the library
// ("so"): a host's caller must not choose the code the host loads.
std::expected<nlohmann::json, std::string> register_plugin(const opts::Opts& o, bool from_plugin);

}  // namespace queravel::abi
