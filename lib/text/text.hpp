// Text helpers shared by every program: percent-encoding and URL-encoded
// form decoding, UTF-8 checks, Unicode and ASCII trimming, joining, the
// quoted debug form used in log lines, elapsed-time and UTC time stamps, and
// the operating-system error text. The escapers (escape.hpp), Unicode case
// and classes (unicode.hpp) and the integer reader (number.hpp) come with it.
// All functions are pure (or read only the clock) and safe to call from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text/escape.hpp"
#include "lib/text/number.hpp"
#include "lib/text/unicode.hpp"

namespace qy::text {

// ---- URL encoding --------------------------------------------------------

// Keeps ASCII letters, digits and "-", ".", "_", "~"; every other byte
// (the slash included) becomes %XX with upper-case hex digits.
std::string percent_encode(std::string_view s);

// For a URL path that is already text: controls, space, '"', "#", "<", ">",
// "?", "`", "{", "}", DEL and every non-ASCII byte become %XX; "/" and "%"
// stay, so a path already written with escapes reads the same.
std::string percent_encode_path(std::string_view s);

// Decodes %XX sequences (either hex case). A "%" not followed by two hex
// digits is kept literally. The result is raw bytes: it may not be UTF-8.
std::string percent_decode(std::string_view s);

// Like percent_decode, but "+" means a space (form encoding) and invalid
// UTF-8 in the result is replaced by U+FFFD.
std::string form_decode(std::string_view s);

// URL-encoded form body or query string: pairs split on "&", name and value
// split on the first "="; a pair without "=" has the empty value; empty pairs
// are skipped. Names and values are decoded with form_decode.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parse_form(std::string_view s);

// ---- UTF-8 ---------------------------------------------------------------

bool is_valid_utf8(std::string_view s);

// Tab or visible ASCII (0x20..0x7E) only: the bytes a header value may carry
// before it is trusted as a credential.
bool visible_ascii(std::string_view s);

// Valid UTF-8 comes back unchanged; each maximal invalid subsequence is
// replaced by U+FFFD (the usual "lossy" conversion).
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values
// above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point of valid UTF-8 at s[pos] and advances pos; an
// invalid sequence gives U+FFFD and advances by the invalid length.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// ---- whitespace ----------------------------------------------------------

// ASCII whitespace: space, \t, \n, \f, \r (as most text libraries define it;
// vertical tab is not included).
bool is_ascii_space(char c);

// ASCII letters in lower case, every other byte as it is.
std::string ascii_lower(std::string_view s);
// ASCII letters in upper case, every other byte as it is.
std::string ascii_upper(std::string_view s);

// Trimming by Unicode White_Space; the input is expected to be UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Trimming by ASCII whitespace only.
std::string_view trim_ascii(std::string_view s);
std::string_view trim_ascii_start(std::string_view s);
std::string_view trim_ascii_end(std::string_view s);

// The parts with sep between each two: join({"a","b"}, ", ") is "a, b";
// no parts give "".
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ---- debug forms ---------------------------------------------------------

// The quoted form log lines show: "a\"b\n". Escapes \" \\ \n \r \t \0,
// other control characters and U+007F as \u{7f} (lower-case hex, no
// padding); everything else as it is. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quoted(std::string_view s);
// Some("…") or None.
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_optional(std::optional<std::string_view> v);

// ---- time ----------------------------------------------------------------

// Elapsed time in the largest unit where the value is at least 1, with the
// fraction written exactly and trailing zeros dropped: "1.5s", "250ms",
// "95µs", "12ns", "1.000001s"; zero is "0ns".
std::string format_elapsed(std::chrono::nanoseconds d);

using Clock = std::chrono::system_clock;

// "%Y%m%d_%H%M%S" in UTC, e.g. 20250102_030405.
std::string utc_stamp(Clock::time_point t);
std::string utc_stamp_now();
// "%Y-%m-%d %H:%M:%S UTC", e.g. "2025-01-02 03:04:05 UTC".
std::string utc_date_time(Clock::time_point t);
// Parses a "%Y%m%d_%H%M%S" stamp (exactly 15 characters) read as UTC.
std::optional<Clock::time_point> parse_utc_stamp(std::string_view s);

// RFC 3339 with nine fraction digits and "+00:00":
// 2025-01-02T03:04:05.123456789+00:00.
std::string rfc3339_nanos(Clock::time_point t);
std::string rfc3339_nanos_now();

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that show the value exactly: 2025-01-02T03:04:05+00:00,
// 2025-01-02T03:04:05.120+00:00, 2025-01-02T03:04:05.000001+00:00.
std::string rfc3339_utc(Clock::time_point t);
std::string rfc3339_utc_now();

// RFC 3339 to the whole second in UTC with "Z": 2025-01-02T03:04:05Z.
std::string rfc3339_seconds(Clock::time_point t);
std::string rfc3339_seconds_now();

// "%Y-%m-%d %H:%M:%SZ" in UTC, for pages and answers read by people:
// 2025-01-02 03:04:05Z.
std::string utc_display_stamp(Clock::time_point t);
std::string utc_display_stamp_now();

// ---- operating-system errors ---------------------------------------------

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error();

}  // namespace qy::text
