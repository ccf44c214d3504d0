/*
 * Tests ids, names and paths purely as text, without looking at the disk.
 */
#include "server/model/paste_id.hpp"

#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"

namespace quillory::model {

bool valid_paste_id(std::string_view id) {
  // The shared file-name rule, with room for the ".txt" of the paste file.
  if (!qy::text::is_file_name(id, 251) || !qy::text::is_valid_utf8(id)) return false;
  // U+0080 to U+009F take two bytes each in UTF-8, so the test goes by code point, on text already
  // known to be valid.
  std::size_t pos = 0;
  while (pos < id.size()) {
    char32_t cp = qy::text::next_code_point(id, pos);
    if ((cp >= 0x80 && cp <= 0x9F) || cp == U'\\') return false;
  }
  return true;
}

bool direct_spool_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> path_inside_spool(std::string_view spool, std::string_view path) {
  // The length test keeps path[spool.size()] in range: for spool "/s", "/s/a" passes, "/s/" is too
  // short and "/sx/a" lacks the slash.
  if (path.size() <= spool.size() + 1 || path.substr(0, spool.size()) != spool ||
      path[spool.size()] != '/')
    return std::nullopt;
  if (!direct_spool_name(path.substr(spool.size() + 1))) return std::nullopt;
  return std::string(path);
}

}  // namespace quillory::model
