// pastebin_config: the platform's plug-in registry and each plug-in's
// manifest turned into "jolv-tile/1" mount documents, one per plug-in the
// paste server can call as a tile, the others listed with the reason. With
// write options each document is also written as <tile>.json into a
// directory; a file whose content differs is replaced only when forced.
// Files are written through a unique temporary in the same directory and
// renamed into place, so a reader never sees half a document.
//
// No state between calls; the registry and manifests are only read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/quilbridge/paths.hpp"

namespace quilbridge::mounts {

struct WriteOpts {
  std::string dir;
  bool force = false;
};

// The call's argument: nothing (report only), a directory, or
// {"write": true | "/dir", "force": true}; a tile request (an object with
// "protocol") writes nothing.
std::expected<std::optional<WriteOpts>, std::string> parse_write_opts(std::string_view args, const Paths& paths);

// {"count", "generated", "ok", "registry", "skipped"}.
std::expected<Json, std::string> generate(const Paths& paths);

// generate, then the writes when asked; "write" is the report or null.
std::expected<Json, std::string> apply(const Paths& paths, const std::optional<WriteOpts>& opts);

// Lexical clean-up of a shared-object path; the result always begins "/".
std::string fold(std::string_view path);

// A document as it is written: two-space pretty JSON, keys sorted, one
// newline at the end.
std::string document_text(const Json& document);

}  // namespace quilbridge::mounts
