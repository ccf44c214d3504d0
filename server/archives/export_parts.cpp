/*
 * Cuts a text into named, numbered parts without splitting a line, and reduces a free-form name to
 * characters that suit a file name. The splitter cleans the name once and puts the same stem into
 * each part's name.
 */
#include "server/archives/export_parts.hpp"

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace quillory::handlers {

std::string safe_thread_export_filename(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
      out += keep ? static_cast<char>(c) : '-';
    } else {
      // Moves pos past the whole encoded character, so a two-byte "é" gives one dash, not two.
      qy::text::next_code_point(text, pos);
      out += '-';
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::vector<ExportPart> split_export_text(std::string_view name, std::string_view text,
                                          std::uint64_t max_bytes) {
  const std::uint64_t limit = max_bytes == 0 ? 1 : max_bytes;
  const std::string stem = safe_thread_export_filename(name);
  std::vector<ExportPart> parts;
  std::string buf;
  auto close_part = [&] {
    parts.emplace_back(fmt::format("thread-{}-part-{:03}.txt", stem, parts.size() + 1),
                       std::move(buf));
    // A moved-from string has unspecified contents, so it is emptied before the next part is
    // gathered in it.
    buf.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // With a limit of 10, lines of 6, 4 and 3 bytes give parts of 10 and 3. The empty test keeps
    // an overlong line from leaving an empty part ahead of it.
    if (!buf.empty() && buf.size() + line.size() > limit) close_part();
    buf += line;
  }
  if (!buf.empty()) close_part();
  return parts;
}

}  // namespace quillory::handlers
