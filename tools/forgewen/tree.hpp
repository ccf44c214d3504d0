// Path texts and the directory walk of the build runner. Paths stay byte
// texts as the command line gave them: joins and parents work on the text
// (no link or ".." resolution), so error messages and artifact paths show
// what the user typed. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forgewen::tree {

// base + "/" + name, without doubling a trailing "/"; an absolute name
// replaces the base and an empty base gives the name.
std::string join(std::string_view base, std::string_view name);
// The path without its last component ("a/b" -> "a", "a" -> "", "/a" -> "/");
// nullopt for "/", "" and paths with no component to drop.
std::optional<std::string> parent(std::string_view path);
// The last component when it is a name (not ".", ".." or the root).
std::optional<std::string> file_name(std::string_view path);

struct Entry {
  std::string path;                     // the root joined with the components
  std::vector<std::string> components;  // relative to the root; empty for the root
  bool is_dir = false;                  // a real directory (a link to one is not)
  std::string_view name() const { return components.empty() ? std::string_view() : components.back(); }
};

// Depth first in the order the file system lists each directory, the root
// first (followed when it is a link). Links are not followed below the root;
// entries that cannot be read are passed over. `skip` (below the root only)
// drops an entry and, for a directory, everything under it. `visit` answers
// false to stop the walk.
void walk(const std::string& root, const std::function<bool(const Entry&)>& skip,
          const std::function<bool(const Entry&)>& visit);

// A regular file, following a link; false when it cannot be examined.
bool is_regular(const std::string& path);
// Anything at all, following a link.
bool exists(const std::string& path);
// Anything at all, not following a link.
bool exists_no_follow(const std::string& path);

}  // namespace forgewen::tree
