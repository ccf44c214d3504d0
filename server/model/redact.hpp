// Secret scrubbing: a copy of a text with private-key blocks and
// token-shaped secrets replaced by short markers ("[redacted:private-key]",
// "[redacted:" + 8 hex digits + "]"). Pure; no findings, no log lines.
// Thread-safety: scrub() may be called from any thread; the pattern table is
// compiled once on first use and then read without locking.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quillory::redact {

// The token patterns, in order of application.
extern const std::array<std::string_view, 7> PATTERNS;

// The compiled table, in the order of PATTERNS.
struct Compiled {
  std::array<const re2::RE2*, 7> patterns{};
  // The compiled form of a source taken from PATTERNS.
  const re2::RE2& get(std::string_view source) const;
};
const Compiled& compiled();

inline constexpr std::string_view private_key_marker = "[redacted:private-key]";

std::string scrub(std::string_view text);

}  // namespace quillory::redact
