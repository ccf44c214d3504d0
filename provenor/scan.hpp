// The textual scan of a Lean source: a fixed table of rules, each looked
// for in every line; a hit is a finding. It never runs the toolchain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qy::provenor {

struct ScanRule {
  std::string_view pattern;
  bool word;  // only where no identifier character touches it on either side
  std::string_view rule;
  std::string_view severity;
  std::string_view detail;
};

// In table order, which is also the order of the findings within a line.
extern const std::array<ScanRule, 17> kScanRules;

struct Finding {
  std::string text;  // the trimmed line, at most 160 characters plus "…"
  std::string_view rule;
  std::string_view severity;
  std::string_view detail;
  std::uint64_t line = 0;  // 1-based
};

// Lines of the source: cut at "\n", a "\r" before it dropped, a last piece
// without "\n" kept, nothing after a final "\n".
std::vector<std::string_view> source_lines(std::string_view source);

// Letters and numbers (Unicode), "_", "'" and "!".
bool is_identifier_char(char32_t cp);

std::vector<Finding> scan(std::string_view source);

nlohmann::json finding_json(const Finding& f);

// The whole answer of POST /scan.
nlohmann::json scan_json(std::string_view source);

}  // namespace qy::provenor
