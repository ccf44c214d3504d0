// The toolchain's messages, one record per non-blank line of an output
// stream ("file:line:column: severity: message", or a line without a
// position). Pure text processing: never fails; parse_diagnostics keeps
// every line, a DiagnosticList stops at an answer's caps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qy::provenor {

struct Diagnostic {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string severity;  // "error", "warning" or "info"
  std::string message;

  bool operator==(const Diagnostic&) const = default;
};

std::vector<Diagnostic> parse_diagnostics(std::string_view text);

// The diagnostics of one answer: at most kMaxDiagnostics records and
// kDiagnosticText bytes of message text; a line past either cap is dropped
// with the rest, and `truncated` says so.
struct DiagnosticList {
  std::vector<Diagnostic> items;
  std::size_t text_bytes = 0;
  bool truncated = false;

  // The records of `text`'s lines, after those already taken.
  void add(std::string_view text);
};

// (severity, message) of a message text.
std::pair<std::string, std::string> severity_of(std::string_view text);

nlohmann::json diagnostic_json(const Diagnostic& d);

}  // namespace qy::provenor
