// The two checks every program runs on outside text before it shapes a
// link or a file: a base path (or forwarded prefix) that is put in front of
// this host's links and form actions, and a name that becomes one directory
// entry. Each has a form that names the fault, for error texts, and a yes/no
// form. Pure functions, safe from any thread; the reasons are static texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qy::text {

// A path of this host that a browser cannot read as another site or as a
// climb: begins with "/", holds no "//", no "\", no control byte
// (0x00-0x1F, 0x7F), no byte above 0x7E, and no "." or ".." segment (also
// not written as "%2e", which URL parsers read as a dot). A trailing "/" is
// allowed; "/" alone is. Whether an empty base path means "none" is the
// caller's rule.
std::optional<std::string_view> base_path_fault(std::string_view path);
inline bool is_base_path(std::string_view path) { return !base_path_fault(path); }

// The longest name most file systems keep in one directory entry.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// One directory-entry name that names no hidden or special entry: 1 to
// max_bytes bytes, not beginning with "." (so neither "." nor ".."), no "/",
// no NUL and no other control byte (0x01-0x1F, 0x7F).
std::optional<std::string_view> file_name_fault(std::string_view name,
                                                std::size_t max_bytes = kMaxFileNameBytes);
inline bool is_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes) {
  return !file_name_fault(name, max_bytes);
}

}  // namespace qy::text
