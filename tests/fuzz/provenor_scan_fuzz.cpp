// provenor's scan of a posted source: findings in line order and, within a
// line, in table order; texts stay UTF-8 and within 160 characters plus "…".
#include <string>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "provenor/scan.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = qy::fuzz::text(data, size);
  // A source comes from a JSON string, so it is UTF-8.
  if (!qy::text::is_valid_utf8(text)) return 0;
  const auto lines = qy::provenor::source_lines(text);
  auto findings = qy::provenor::scan(text);
  std::uint64_t last_line = 0;
  std::size_t last_rule = 0;
  for (const auto& f : findings) {
    QL_FUZZ_CHECK(f.line >= 1 && f.line <= lines.size());
    std::size_t rule = 0;
    while (rule < qy::provenor::kScanRules.size() && qy::provenor::kScanRules[rule].rule != f.rule) ++rule;
    QL_FUZZ_CHECK(rule < qy::provenor::kScanRules.size());
    QL_FUZZ_CHECK(f.line > last_line || (f.line == last_line && rule > last_rule));
    QL_FUZZ_CHECK(lines[f.line - 1].find(qy::provenor::kScanRules[rule].pattern) != std::string_view::npos);
    QL_FUZZ_CHECK(qy::text::is_valid_utf8(f.text));
    QL_FUZZ_CHECK(qy::text::char_count(f.text) <= 161);
    last_line = f.line;
    last_rule = rule;
  }
  QL_FUZZ_CHECK(!qy::provenor::scan_json(text).dump().empty());
  return 0;
}
