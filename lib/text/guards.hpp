// The checks every program runs on outside text before it shapes a link, a
// file or a tmux session: a base path (or forwarded prefix) that is put in
// front of this host's links and form actions, a name that becomes one
// directory entry, and a name that becomes a tmux session's. Each has a form that names the fault, for error texts, and a yes/no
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

// A tmux session name that tmux 3.3 keeps as given, so that the name a
// program records is the one its later look-ups find: not empty, no "." or
// ":" (tmux turns them into "_"), no backslash, no "$" before a letter, "_"
// or "{", no control character, nothing that is not UTF-8 and no character
// the C.UTF-8 locale has no width for (C1 controls, U+2028 and the like),
// all of which tmux writes as escapes. "#" is the caller's to spell with
// tmux_literal (tmux.hpp).
std::optional<std::string_view> tmux_session_name_fault(std::string_view name);
inline bool is_tmux_session_name(std::string_view name) { return !tmux_session_name_fault(name); }

}  // namespace qy::text
