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

// The length of the longest prefix of s that is valid UTF-8: the offset of
// the first invalid sequence, or s.size() when there is none.
std::size_t utf8_valid_prefix(std::string_view s);

// The length of s without a last character its end cuts short (a lead byte
// followed by fewer continuation bytes than it announces): where a prefix
// read from a longer text can end. Other bytes are left to is_valid_utf8.
std::size_t utf8_whole_length(std::string_view s);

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

// The lines of a log or a record file: split at line feeds, a carriage
// return just before a line feed dropped, a final line feed starting no
// empty line ("a\r\nb\n" is {"a", "b"}, "a\n\nb" is {"a", "", "b"}).
// The views point into text and live as long as it does.
std::vector<std::string_view> split_lines(std::string_view text);

// ---- debug forms ---------------------------------------------------------

// The quoted form log lines show: "a\"b\n". Escapes \" \\ \n \r \t \0,
// other control characters and U+007F as \u{7f} (lower-case hex, no
// padding); everything else as it is. Invalid UTF-8 is shown as U+FFFD.
std::string debug_quoted(std::string_view s);
// debug_quoted, but bytes that are not valid UTF-8 show as \xNN (upper-case
// hex), one escape a byte: the quoted form of a path, which may hold any
// bytes ("caf\xE9").
std::string debug_quoted_bytes(std::string_view s);
// The quoted form the tools print for a searched text: \" \\ \n \r \t \0,
// every other character that is not printable (a control, a format
// character, a surrogate, a private-use or unassigned code point, a line or
// paragraph separator, a space other than U+0020) as \u{hex}, and so is a
// combining mark (Grapheme_Extend) at the very start, where it would
// otherwise sit on the quote. Invalid UTF-8 shows as U+FFFD.
std::string debug_quoted_printable(std::string_view s);
// Some("…") or None.
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_optional(std::optional<std::string_view> v);

// ---- time ----------------------------------------------------------------

// Elapsed time in the largest unit where the value is at least 1, with the
// fraction written exactly and trailing zeros dropped: "1.5s", "250ms",
// "95µs", "12ns", "1.000001s"; zero is "0ns".
std::string format_elapsed(std::chrono::nanoseconds d);

using Clock = std::chrono::system_clock;

// The proleptic Gregorian calendar in UTC, for any 64-bit day count (days
// since 1970-01-01, negative before it).
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(std::int64_t days);
// The day number of a date; months and days beyond their range roll over
// (2026-02-31 is 2026-03-03).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// "YYYY-MM-DD", the year padded with zeros to at least four characters (a
// minus sign counting as one): 1970-01-01, 0005-03-01, 12345-06-07.
std::string civil_date(std::int64_t days);
// The date of the day that holds `seconds` since the epoch (floor division:
// -1 is 1969-12-31).
std::string civil_date_of_seconds(std::int64_t seconds);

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
// The same with six fraction digits (microseconds, cut not rounded):
// 2025-01-02T03:04:05.123456+00:00.
std::string rfc3339_micros(Clock::time_point t);
std::string rfc3339_micros_now();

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
