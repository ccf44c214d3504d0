#include "lib/text/guards.hpp"

namespace qy::text {

namespace {

bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "." or "%2e", either case: what a URL parser takes for one dot.
std::size_t dot_at(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '.') return 1;
  if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && lower(s[i + 2]) == 'e') return 3;
  return 0;
}

bool dot_segment(std::string_view seg) {
  std::size_t i = 0;
  for (int dots = 0; dots < 2; ++dots) {
    std::size_t n = dot_at(seg, i);
    if (n == 0) return false;
    i += n;
    if (i == seg.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> base_path_fault(std::string_view path) {
  if (!path.starts_with('/')) return "it does not begin with \"/\"";
  if (path.find("//") != std::string_view::npos) return "it holds \"//\"";
  for (unsigned char c : path) {
    if (c == '\\') return "it holds a backslash";
    if (control_byte(c)) return "it holds a control character";
    if (c > 0x7E) return "it holds a byte outside ASCII";
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (dot_segment(path.substr(start, end - start))) return "it holds a \".\" or \"..\" segment";
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> file_name_fault(std::string_view name, std::size_t max_bytes) {
  if (name.empty()) return "it is empty";
  if (name.size() > max_bytes) return "it is too long for a file name";
  if (name.front() == '.') return "it begins with \".\"";
  for (unsigned char c : name) {
    if (c == '/') return "it holds \"/\"";
    if (c == 0) return "it holds a NUL byte";
    if (control_byte(c)) return "it holds a control character";
  }
  return std::nullopt;
}

}  // namespace qy::text
