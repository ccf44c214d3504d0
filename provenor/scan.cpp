/*
 * Turns a Lean source into findings by plain text matching. The source is cut into lines, each
 * line is tried against the rule table in order, and the hits go out as JSON with a tally by
 * severity. Nothing is parsed, so a pattern inside a comment or a string counts as well. The lines
 * are views into the caller's source, which must outlive them, while a finding owns its text and
 * otherwise points into the static table.
 */
#include "provenor/scan.hpp"

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace qy::provenor {

// The array size must equal the number of entries: a missing one would be value-initialised, and
// its empty pattern would be found in every line. The attribute patterns leave out the closing
// bracket so that arguments may follow the name.
const std::array<ScanRule, 17> kScanRules = {{
    {"@[extern", false, "extern-attr", "high",
     "an `@[extern]` binding is implemented outside Lean: the olean carries a symbol, not a proof"},
    {"@[implemented_by", false, "implemented-by", "high",
     "`@[implemented_by]` swaps the checked body for a different one at runtime"},
    {"@[export", false, "export-attr", "medium",
     "`@[export]` publishes the definition to C callers under a stable symbol"},
    {"@[csimp", false, "csimp-lemma", "medium",
     "`@[csimp]` replaces the compiled body with the given equation; the theorem is proved, the use is not"},
    {"unsafe", true, "unsafe", "high",
     "`unsafe` code is outside the kernel's guarantee: a wrong proof then reads as a right one"},
    {"axiom", true, "axiom", "high",
     "an `axiom` is assumed, not proved \u2014 the olean admits it and the scanner reports it as a dependency"},
    {"opaque", true, "opaque", "medium", "`opaque` hides the body: only the type is checked, and the value is trusted"},
    {"sorry", true, "sorry", "high",
     "`sorry` closes the goal with an admitted term \u2014 the declaration compiles and proves nothing"},
    {"admit", true, "admit", "high", "`admit` is `sorry` under another name"},
    {"native_decide", true, "native-decide", "high",
     "`native_decide` trusts the compiler's evaluation rather than a kernel-checked term"},
    {"partial", true, "partial-def", "medium",
     "`partial` definitions are outside the termination checker: totality is not proved"},
    {"initialize", true, "initialize", "high",
     "an `initialize` block runs when the module is imported, before any proof is read"},
    {"IO.Process", false, "process-io", "high",
     "`IO.Process` can start a program: importing this module does not, calling it does"},
    {"IO.FS", false, "fs-io", "medium", "`IO.FS` reads and writes the host filesystem"},
    {"#eval", false, "eval-command", "info", "`#eval` executes at elaboration time, while the file is being compiled"},
    {"macro_rules", false, "macro-rules", "info",
     "a syntax macro: runs during elaboration, expands before the kernel sees the term"},
    {"#compile", false, "compile-command", "info", "`#compile` emits a binary from the module"},
}};

namespace {

constexpr std::size_t kTextChars = 160;

// The character that ends at byte `end` (the source is UTF-8 from JSON).
char32_t char_before(std::string_view s, std::size_t end) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, four bytes at most. For
  // "é" (C3 A9) and end 2 it starts at A9 and moves to C3. The end must be above 0, or the
  // subtraction wraps.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return qy::text::next_code_point(s, pos);
}

char32_t char_at(std::string_view s, std::size_t at) { return qy::text::next_code_point(s, at); }

bool word_hit(std::string_view line, std::string_view pattern) {
  // A rejected occurrence doesn't end the search. In "sorryAx sorry" the hit at 0 fails because
  // "A" follows it, and the one at 8 succeeds.
  for (std::size_t at = line.find(pattern); at != std::string_view::npos; at = line.find(pattern, at + 1)) {
    std::size_t end = at + pattern.size();
    // The test for position 0 has to come first, since char_before needs a byte before it; the
    // test for the line's end guards char_at the same way.
    bool start_ok = at == 0 || !is_identifier_char(char_before(line, at));
    bool end_ok = end == line.size() || !is_identifier_char(char_at(line, end));
    if (start_ok && end_ok) return true;
  }
  return false;
}

std::string finding_text(std::string_view line) {
  std::string_view t = qy::text::trim(line);
  // Counted in characters, not bytes, so the cut can't split a multi-byte one. A line of exactly
  // 160 stays whole, without the ellipsis.
  if (qy::text::char_count(t) <= kTextChars) return std::string(t);
  std::string out(qy::text::cut_chars(t, kTextChars));
  out += "\u2026";
  return out;
}

}  // namespace

bool is_identifier_char(char32_t cp) {
  // These characters extend a word: "partial_fixpoint" is no hit for "partial", nor "sorry'" for
  // "sorry". A dot doesn't, so "Foo.sorry" is one.
  return cp == U'_' || cp == U'\'' || cp == U'!' || qy::text::is_alphabetic(cp) || qy::text::is_numeric(cp);
}

std::vector<std::string_view> source_lines(std::string_view source) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t nl = source.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? source.substr(pos) : source.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are kept, because scan derives line numbers by counting these entries.
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<Finding> scan(std::string_view source) {
  std::vector<Finding> out;
  std::uint64_t n = 0;
  for (std::string_view line : source_lines(source)) {
    ++n;
    // A line gives at most one finding per rule, but several rules may hit it: "unsafe axiom"
    // gives two, "unsafe" first.
    for (const auto& r : kScanRules) {
      bool hit = r.word ? word_hit(line, r.pattern) : line.find(r.pattern) != std::string_view::npos;
      if (hit) out.push_back({finding_text(line), r.rule, r.severity, r.detail, n});
    }
  }
  return out;
}

nlohmann::json finding_json(const Finding& f) {
  return {
      {"detail", std::string(f.detail)}, {"line", f.line},        {"rule", std::string(f.rule)},
      {"severity", std::string(f.severity)}, {"text", f.text},
  };
}

nlohmann::json scan_json(std::string_view source) {
  std::uint64_t high = 0, medium = 0, info = 0, lines = 0;
  nlohmann::json findings = nlohmann::json::array();
  for (const auto& f : scan(source)) {
    // Whatever is neither "high" nor "medium" is tallied as info, so a new severity needs its own
    // branch here.
    if (f.severity == "high")
      ++high;
    else if (f.severity == "medium")
      ++medium;
    else
      ++info;
    findings.push_back(finding_json(f));
  }
  for (std::string_view line : source_lines(source))
    if (!qy::text::trim(line).empty()) ++lines;
  return {
      {"action", "scan"},
      {"bytes", source.size()},
      {"counts", {{"high", high}, {"info", info}, {"medium", medium}}},
      {"findings", std::move(findings)},
      {"lines", lines},
      {"ok", true},
  };
}

}  // namespace qy::provenor
