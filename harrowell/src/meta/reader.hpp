// One repository directory read into a Meta: git directory, head, counts,
// remotes (userinfo removed from their URLs), README facts and change stamp,
// straight from the git files, plus at most one `git log -1` (none for a
// bare repository unless commit_for_bare). Never modifies the repository.
// Stateless; safe from any number of threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "harrowell/src/meta/meta.hpp"

namespace harrowell::meta {

Meta read_meta_with(const std::filesystem::path& dir, bool commit_for_bare);

// A symbolic HEAD is followed only for "refs/…" with no "." or ".."
// component, no leading "/" and no NUL or control character.
bool followable_ref(std::string_view ref);

// "https://user:token@host/r" becomes "https://host/r"; a URL without
// "scheme://" authority, or without "@" there, stays as written.
std::string strip_userinfo(std::string_view url);

// The README title and excerpt of a decoded text (the line scan).
void scan_readme(std::string_view text, std::string& title, std::string& excerpt);

}  // namespace harrowell::meta
