/*
 * Reduces an archive's path to a display title by taking its last component and stripping known
 * suffixes, so "in/logs.tar.gz/" gives "logs".
 */
#include "server/model/archive_names.hpp"

namespace quillory::handlers {

std::string archive_name_title(std::string_view name) {
  std::string_view t = name;
  while (t.ends_with("/.")) t.remove_suffix(2);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (auto slash = t.rfind('/'); slash != std::string_view::npos) t = t.substr(slash + 1);
  // No component to take: "", "/", ".", or a name ending in "..".
  if (t.empty() || t == "." || t == ".." || name.ends_with("..")) t = name;
  static constexpr std::string_view kSuffixes[] = {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz", ".tar.xz",
                                                   ".txz",    ".tar", ".zip",     ".gz",   ".bz2", ".xz"};
  // Suffixes are tried in list order without starting over: "a.zip.tar" becomes "a", but
  // "a.tar.zip" becomes "a.tar".
  for (auto suffix : kSuffixes)
    while (t.ends_with(suffix)) t.remove_suffix(suffix.size());
  while (t.ends_with('.')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace quillory::handlers
