/*
 * Turns raw bytes into text and text or times into printable forms: percent and form coding, UTF-8
 * checking and repair, trimming, quoting, and UTC stamps and dates. One sequence decoder judges
 * UTF-8 for the validity check, the lossy repair and the code point stepper, and through the
 * stepper for Unicode trimming and quoting. The time formatters first split an instant into
 * calendar fields and nanoseconds, then differ in layout and precision. The date functions count
 * days in plain integer arithmetic instead. Nothing is kept between calls.
 */
#include "lib/text/text.hpp"

#include "lib/text/lines.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "lib/text/unicode.hpp"

namespace qy::text {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Returns -1 for a character that is no hex digit, so callers test the sign before combining
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in one pass and never rescans its output: "%2541" gives "%41", not "A". A malformed or
// cut-off escape stays as written, so "%zz" and a final "%4" come through unchanged.
std::string decode_percent(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside s; for "%41" at i = 0 the test is 2 < 3.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal '+' turns into a space; "%2B" was decoded above and stays a plus.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[pos], or 0 when invalid; `bad`
// gets the number of bytes forming the maximal invalid prefix (>= 1).
std::size_t utf8_seq(std::string_view s, std::size_t pos, std::size_t& bad, char32_t& cp) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the range tests below rely on
  // that.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  bad = 1;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t len;
  // Bounds for the second byte only. The lead bytes E0 and F0 raise the lower one to refuse
  // overlong forms; ED and F4 lower the upper one to refuse surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence; cp stays unset,
    // so callers must check for 0 first.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (pos + k >= s.size()) return 0;
    unsigned char ck = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) return 0;
    cp = (cp << 6) | (ck & 0x3F);
    // Counts the bytes accepted so far. For E2 82 followed by 'x' the result is 0 with bad = 2, so
    // the pair is replaced as one unit and 'x' is read afresh.
    bad = k + 1;
  }
  return len;
}

std::tm utc_tm(Clock::time_point t, long& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long rem = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns becomes second -1 with
  // 999999999 ns. Nanos thus stays within 0 to 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  nanos = static_cast<long>(rem);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// Keeps only ASCII letters, digits and "-._~", so '/' becomes "%2F". Other characters are escaped
// byte by byte: é gives "%C3%A9".
std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Without the unsigned cast, c >> 4 could be negative for bytes from 0x80 up and index outside
    // the digit table.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

// Leaves '/' alone so that a whole path can be passed, and '%' too, so that existing escapes are
// not escaped twice.
std::string percent_encode_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                  c == '`' || c == '{' || c == '}';
    if (!escape) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

// The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view s) { return decode_percent(s, false); }

// Repair comes after decoding, because escapes such as "%FF" can produce invalid bytes from pure
// ASCII input.
std::string form_decode(std::string_view s) { return utf8_lossy(decode_percent(s, true)); }

// Splits before decoding, so "%26" and "%3D" stay data. Only the first '=' divides a pair: "a=b=c"
// gives "a" and "b=c". Empty pieces are skipped, a name without '=' gets an empty value, and
// repeated names are kept in order.
FormPairs parse_form(std::string_view s) {
  FormPairs out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view pair = s.substr(start, amp - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(pair), std::string{});
      else
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

// Accepts tab and 0x20 to 0x7E; an empty string passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Length of s without a sequence cut off at its end, for input that arrives in pieces. In "a" E2
// 82 the lead E2 needs three bytes but has two, so the result is 1. Only the tail's length is
// checked, not its validity.
std::size_t utf8_whole_length(std::string_view s) {
  std::size_t i = s.size(), back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
  // Nothing but continuation bytes: no lead is there to wait for, so all of it counts.
  if (i == 0) return s.size();
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.size() - (i - 1) < need ? i - 1 : s.size();
}

std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy reads the word without needing alignment. The mask tests the top bit of each byte,
      // so byte order does not matter.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    char32_t cp;
    std::size_t n = utf8_seq(s, i, bad, cp);
    // A sequence cut off at the end counts as invalid too, so i is where it starts.
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

// Writes one U+FFFD for each maximal invalid prefix. Valid input is copied at once, without the
// decoding loop.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    char32_t cp;
    std::size_t n = utf8_seq(s, i, bad, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs pos < s.size(), as the first byte is read unchecked. It moves pos by at least one even on
// bad input, so loops over it end. A U+FFFD result may be a real one or stand for invalid bytes.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  std::size_t bad;
  char32_t cp;
  std::size_t n = utf8_seq(s, pos, bad, cp);
  if (n == 0) {
    pos += bad;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

// Vertical tab is not in this set, unlike in C's isspace.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_unicode_space(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // A sequence has at most four bytes, so stepping back stops there even in a long run of
    // continuation bytes.
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t p = start;
    char32_t cp = next_code_point(s, p);
    // The decoded character must end exactly at end. For a space followed by a stray 0x80 it ends
    // one byte short, so trimming stops and keeps both.
    if (p != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_ascii_end(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_ascii_space(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string_view trim_ascii(std::string_view s) { return trim_ascii_end(trim_ascii_start(s)); }

// Changes only ASCII letters, so the length and all multi-byte UTF-8 sequences stay the same
// whatever the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Empty parts still get their separators: "a", "", "b" joined with "," gives "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The vector holds views, not copies, so the characters they refer to must outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Lines(text)) lines.push_back(line);
  return lines;
}

namespace {

// The rules differ in two places: bytes shows invalid input as hex where the others put U+FFFD,
// and printable escapes every unprintable character where the others escape only control
// characters.
enum class QuoteRule { plain, bytes, printable };

std::string quoted(std::string_view s, QuoteRule rule) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    std::string_view raw = s.substr(start, i - start);
    // The stepper returns U+FFFD for bad bytes as well, so the raw bytes tell a genuine one apart.
    bool invalid = cp == 0xFFFD && raw != "\xEF\xBF\xBD";
    switch (cp) {
      // Each continue goes on with the while loop; i already stands past this character.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (invalid) {
      if (rule == QuoteRule::bytes) {
        for (unsigned char b : raw) out += fmt::format("\\x{:02X}", b);
      } else {
        out += "\xEF\xBF\xBD";
      }
      continue;
    }
    // A combining mark at the very start would attach to the opening quote, so the printable rule
    // escapes it there; later ones stay as they are.
    bool escape = rule == QuoteRule::printable
                      ? !is_printable(cp) || (start == 0 && is_grapheme_extend(cp))
                      : cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
    if (escape) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(raw);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) { return quoted(s, QuoteRule::plain); }
std::string debug_quoted_bytes(std::string_view s) { return quoted(s, QuoteRule::bytes); }
std::string debug_quoted_printable(std::string_view s) { return quoted(s, QuoteRule::printable); }

std::string debug_optional(std::optional<std::string_view> v) {
  if (!v) return "None";
  return "Some(" + debug_quoted(*v) + ")";
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  // The explicit string_view optional selects the other overload; passing v on would call this one
  // again.
  return debug_optional(std::optional<std::string_view>(*v));
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  long long ns = d.count();
  std::string sign;
  unsigned long long n;
  if (ns < 0) {
    sign = "-";
    // Negating the smallest long long would overflow, so one is added before the negation and
    // again after it.
    n = static_cast<unsigned long long>(-(ns + 1)) + 1;
  } else {
    n = static_cast<unsigned long long>(ns);
  }
  unsigned long long unit;
  int digits;
  const char* suffix;
  if (n >= 1'000'000'000ULL) {
    unit = 1'000'000'000ULL, digits = 9, suffix = "s";
  } else if (n >= 1'000'000ULL) {
    unit = 1'000'000ULL, digits = 6, suffix = "ms";
  } else if (n >= 1'000ULL) {
    unit = 1'000ULL, digits = 3, suffix = "\xC2\xB5s";
  } else {
    return sign + fmt::format("{}ns", n);
  }
  std::string out = sign + fmt::format("{}", n / unit);
  unsigned long long frac = n % unit;
  if (frac != 0) {
    // Zero padding keeps the place value: 1050 ns has a remainder of 50, written "050" and trimmed
    // to "05", which gives 1.05µs.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + suffix;
}

std::string utc_stamp(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_stamp_now() { return utc_stamp(Clock::now()); }

std::string utc_date_time(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the form utc_stamp writes, YYYYMMDD_HHMMSS, and returns nothing for any other shape or an
// impossible date. The stamp holds whole seconds, so a fraction does not survive the round trip.
std::optional<Clock::time_point> parse_utc_stamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '_') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len, int& v) {
    v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The tests short-circuit, so all six values are set once this check is passed.
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) ||
      !num(13, 2, se))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is accepted for leap seconds and runs into the next minute: 20240229_235960 gives
  // midnight on 1 March.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return Clock::time_point{sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} +
                           seconds{se}};
}

std::string rfc3339_nanos(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

std::string rfc3339_nanos_now() { return rfc3339_nanos(Clock::now()); }

// Extra digits are cut off, not rounded: 1999 ns prints as .000001.
std::string rfc3339_micros(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000);
}

std::string rfc3339_micros_now() { return rfc3339_micros(Clock::now()); }

namespace {

// Rounds toward minus infinity, which dates before the epoch need: -1 / 86400 gives -1, the day
// before, instead of 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Day arithmetic after H. Hinnant's civil_from_days / days_from_civil:
// 400-year eras of 146097 days, years starting on 1 March.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day zero from 1970-01-01 to 0000-03-01. For z = 0 this leads to era 4, doe 135080, yoe
  // 369 and doy 306, then mp 10, which is 1 January 1970.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Inverse of civil_from_days for real dates. The day is not checked and simply counts on, so 31
// April gives the same number as 1 May.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  if (m <= 2) y -= 1;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((static_cast<std::int64_t>(m) + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string civil_date(std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string civil_date_of_seconds(std::int64_t seconds) { return civil_date(floor_div(seconds, 86400)); }

std::string rfc3339_utc(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(Clock::now()); }

std::string rfc3339_seconds(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc3339_seconds_now() { return rfc3339_seconds(Clock::now()); }

std::string utc_display_stamp(Clock::time_point t) {
  long nanos;
  std::tm tm = utc_tm(t, nanos);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_display_stamp_now() { return utc_display_stamp(Clock::now()); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (not always buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

// Call it straight after the failed call, since later library calls may overwrite errno.
std::string last_os_error() { return os_error_text(errno); }

}  // namespace qy::text
