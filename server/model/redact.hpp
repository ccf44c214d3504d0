// Secret scrubbing: a copy of a text with private-key blocks and
// token-shaped secrets replaced by short markers ("[redacted:private-key]",
// "[redacted:" + 8 hex digits + "]"). Pure; no findings, no log lines.
// Thread-safety: scrub() may be called from any thread; the pattern table is
// compiled once on first use and then read without locking.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
// The same, reusing the text's storage: a text without secrets is handed
// back without a copy.
std::string scrub_owned(std::string text);

// scrub() of the bytes [begin, end) of an open file (valid UTF-8), handed to
// out in pieces as it is made; what is held at once is a window of the text,
// not the text. False when the file could not be read, out stopped or stop
// said so (it is asked before each block is read).
struct StreamTuning {
  std::size_t block = std::size_t{1} << 20;   // bytes read at once
  std::size_t window = std::size_t{1} << 20;  // text gathered before a cut is sought
  std::size_t hard = std::size_t{16} << 20;   // the longest window
  std::function<bool()> stop;
};
bool scrub_file(int fd, std::uint64_t begin, std::uint64_t end, const std::function<bool(std::string_view)>& out,
                const StreamTuning& tuning = {});

}  // namespace quillory::redact
