/*
 * Turns the toolchain's output text into Diagnostic records. The text is walked line by line;
 * parse_line takes a position off the front of a line where there is one and leaves the rest to
 * severity_of, which splits severity from message. Both ways in share that walk and differ only in
 * the callback they hand it: parse_diagnostics takes every record, while DiagnosticList::add
 * answers false at a cap, which ends the walk.
 */
#include "provenor/diagnostics.hpp"

#include <array>
#include <optional>

#include "lib/text/lines.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "provenor/limits.hpp"

namespace qy::provenor {

namespace {

// Accepts digits with blanks around them and one leading '+', so " +12" gives 12. Empty text,
// another character or an overflow gives none, and parse_line then treats the line as one without
// a position.
std::optional<std::uint64_t> position_number(std::string_view part) {
  part = qy::text::trim(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d cannot wrap: at v = 1844674407370955161 a
    // digit 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Diagnostic parse_line(std::string_view line) {
  std::array<std::size_t, 3> colons{};
  std::size_t found = 0, pos = 0;
  while (found < 3) {
    std::size_t c = line.find(':', pos);
    if (c == std::string_view::npos) break;
    colons[found++] = c;
    pos = c + 1;
  }
  Diagnostic d;
  if (found == 3) {
    auto ln = position_number(line.substr(colons[0] + 1, colons[1] - colons[0] - 1));
    auto col = position_number(line.substr(colons[1] + 1, colons[2] - colons[1] - 1));
    if (ln && col) {
      d.line = *ln;
      d.column = *col;
      std::tie(d.severity, d.message) = severity_of(line.substr(colons[2] + 1));
      return d;
    }
  }
  std::tie(d.severity, d.message) = severity_of(line);
  return d;
}

// Calls `take` with the record of each non-blank line until it answers false.
template <typename Take>
void each_diagnostic(std::string_view text, Take&& take) {
  for (std::string_view line : qy::text::Lines(text)) {
    line = qy::text::trim_end(line);
    if (line.empty()) continue;
    if (!take(parse_line(line))) return;
  }
}

}  // namespace

std::pair<std::string, std::string> severity_of(std::string_view text) {
  std::size_t start = text.find_first_not_of(": ");
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  for (std::string_view keyword : {"error", "warning", "info"}) {
    if (text.substr(0, keyword.size()) != keyword) continue;
    std::size_t pos = keyword.size();
    // A tag such as "(lean.unknownIdentifier)" or trailing letters of a word.
    while (pos < text.size()) {
      // Decodes on a copy of the position, so pos moves only past characters that belong to the
      // tag. For "error(lean.x): bad" this loop stops at ')', the next one skips "): ", and the
      // message is "bad".
      std::size_t next = pos;
      char32_t cp = qy::text::next_code_point(text, next);
      if (!(qy::text::is_alphanumeric(cp) || cp == '_' || cp == '.' || cp == '(')) break;
      pos = next;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ')' || text[pos] == ':')) ++pos;
    return {std::string(keyword), std::string(qy::text::trim(text.substr(pos)))};
  }
  // Text that starts with none of the keywords counts as an error, so a bare line is still
  // reported.
  return {"error", std::string(text)};
}

std::vector<Diagnostic> parse_diagnostics(std::string_view text) {
  std::vector<Diagnostic> out;
  each_diagnostic(text, [&](Diagnostic d) {
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

void DiagnosticList::add(std::string_view text) {
  // Once a cap was met, later calls add nothing, so the items stay an unbroken run from the start
  // of the output.
  if (truncated) return;
  each_diagnostic(text, [&](Diagnostic d) {
    // text_bytes grows only by sizes that passed this test, so the subtraction cannot wrap. With
    // 1048570 of the 1048576 bytes taken, a message of 6 bytes fits and one of 7 ends the list.
    if (items.size() >= kMaxDiagnostics || d.message.size() > kDiagnosticText - text_bytes) {
      truncated = true;
      return false;
    }
    text_bytes += d.message.size();
    items.push_back(std::move(d));
    return true;
  });
}

nlohmann::json diagnostic_json(const Diagnostic& d) {
  return nlohmann::json{{"column", d.column}, {"line", d.line}, {"message", d.message}, {"severity", d.severity}};
}

}  // namespace qy::provenor
