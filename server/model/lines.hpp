// Line walking for the spool's text files (paste headers, index.jsonl):
// lines end at a line feed, one carriage return before it is not part of
// the line, and a last line without a line feed counts too. Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillory::model {

// Calls f(line, next, ended) for each line, where next is the offset just
// past the line's terminator and ended says whether a line feed closed it;
// f returns false to stop.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    bool ended = lf != std::string_view::npos;
    std::size_t stop = ended ? lf : text.size();
    std::string_view line = text.substr(pos, stop - pos);
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t next = ended ? lf + 1 : text.size();
    if (!f(line, next, ended)) return;
    pos = next;
  }
}

}  // namespace quillory::model
