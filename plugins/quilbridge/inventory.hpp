// pastebin_status and pastebin_plugins: the paste server as it runs (its
// health, plug-ins and tile mounts over loopback HTTP), the mount documents
// on disk, and the plug-in registrations in its source checkout, with the
// drift between what is registered and what answers. Only reads.
//
// The source scan reads two registration forms: the
// "registry.register(Box::new(path::TypePlugin::new()))" calls of ".rs"
// files, and the rows `{N, "name", &ns::make_plugin}` of files named
// builtin_plugins.cpp (this code base's table). The walk follows links to
// directories and enters each directory once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/quilbridge/http_client.hpp"
#include "plugins/quilbridge/paths.hpp"

namespace quilbridge::inventory {

std::expected<Json, std::string> status(const Paths& paths, const http::Limits& limits = {});
std::expected<Json, std::string> plugins(const Paths& paths, const http::Limits& limits = {});

// Records {"file", "name", "path", "reason"}, sorted by (path, name).
std::vector<Json> registered_plugins(const std::string& source);

// The JSON objects of the directory's *.json files, sorted by "name".
std::vector<Json> read_mounts(const std::string& directory);

// The registrations of one file's text, in order: the type paths of
// "registry.register(Box::new(" calls.
std::vector<std::string> find_registrations(std::string_view text);

// The literal of the first `fn name(&self)` with a body in a module's text.
std::optional<std::string> name_literal(std::string_view text);

}  // namespace quilbridge::inventory
