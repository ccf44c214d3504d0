/*
 * Renders an Error as text, with a layout that depends on whether it has no cause, one or several.
 */
#include "tools/hoardel/report.hpp"

#include <fmt/core.h>

namespace hoardel {

namespace {

// Continuation lines of a cause stand under its first character.
void append_indented(std::string& out, const std::string& lead, const std::string& text) {
  const std::string pad(lead.size(), ' ');
  out += lead;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  out += '\n';
}

}  // namespace

std::string report(const Error& e) {
  std::string out = "Error: " + e.message + "\n";
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (e.causes.size() == 1) {
    append_indented(out, "    ", e.causes.front());
    return out;
  }
  // The index is padded to five columns, so the lead "    0: " is seven characters and
  // continuation lines get seven spaces.
  for (std::size_t i = 0; i < e.causes.size(); ++i)
    append_indented(out, fmt::format("{:>5}: ", i), e.causes[i]);
  return out;
}

}  // namespace hoardel
