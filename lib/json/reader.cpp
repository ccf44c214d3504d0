/*
 * Reads JSON as a stream of calls over text_, with pos_ as the one cursor that every method moves
 * forward. Callers open a container, loop on next_element or on next_key and colon, read or skip
 * each value, close the container, and call finish after the last value. The first failure sticks:
 * the public reads then return false without moving, so a caller may test once at the end of a
 * chain. A line and column are worked out when error() is asked for them, and while tracking is on
 * a stack of frames gives the path to the failing value.
 */
#include "lib/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace qy::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end the fast run inside a string: quote, backslash, controls.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  // Only bytes below 0x20 count as controls here; 0x7F and the bytes from 0x80 up stay in the fast
  // run.
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::u64: return fmt::format("integer `{}`", n.u);
    case Number::Type::i64: return fmt::format("integer `{}`", n.i);
    case Number::Type::f64: break;
  }
  return "floating point `" + display_f64(n.f) + "`";
}

}  // namespace

// ---- errors ----------------------------------------------------------------

bool Reader::fail_at(std::size_t pos, std::string_view message) {
  // Later failures are ignored, so the message, position and path stay those of the first one,
  // even while callers unwind through the end_ methods.
  if (!failed_) {
    // The path has to be taken now, since the frames may be gone by the time it is asked for.
    note_path();
    failed_ = true;
    pending_ = false;
    error_pos_ = pos;
    message_.assign(message);
  }
  return false;
}

// For a byte that was looked at but not consumed. The extra one makes the column count from 1: in
// "[1 x" the x has index 3 and is reported at column 4. At the end of the text the position is the
// text's length.
bool Reader::fail_peek(std::string_view message) {
  return fail_at(pos_ < text_.size() ? pos_ + 1 : text_.size(), message);
}

// For a byte already consumed: pos_ is one past it, which is again its column counted from 1.
bool Reader::fail_current(std::string_view message) { return fail_at(pos_, message); }

bool Reader::fail_data_at(std::size_t pos, std::string_view message) {
  // Set for the first failure only, so a data error raised while unwinding cannot relabel a syntax
  // error.
  if (!failed_) data_error_ = true;
  return fail_at(pos, message);
}

// Custom errors come from the readers of records and their members: they are
// about the data, except the "expected value" kind of fail_next.
bool Reader::fail_here(std::string message) { return fail_data_at(pos_, message); }

bool Reader::fail_next(std::string message) {
  // Called for its side effect of skipping white space, so that the position falls on the next
  // token.
  peek();
  return fail_peek(message);
}

// Keeps the message but leaves the position open. The end_array or end_object that follows fixes
// it; failing that, the first call of error() takes pos_ as it stands.
bool Reader::fail_deferred(std::string message) {
  if (!failed_) {
    note_path();
    data_error_ = true;
    failed_ = true;
    pending_ = true;
    message_ = std::move(message);
  }
  return false;
}

const std::string& Reader::error() {
  // The text is built once and then kept. Building it also settles a position that is still open,
  // so calling this before the container is closed freezes the error where the cursor is.
  if (failed_ && error_.empty()) {
    if (pending_) {
      error_pos_ = pos_;
      pending_ = false;
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // The column counts bytes, not characters. When the last byte before the position is a
    // newline, as with a raw newline inside a string, the result is the next line and column 0.
    error_ = fmt::format("{} at line {} column {}", message_, line, error_pos_ - line_start);
  }
  return error_;
}

// ---- path tracking ---------------------------------------------------------

void Reader::note_path() {
  if (!tracking_) return;
  error_path_.clear();
  for (const auto& f : frames_) {
    // An inactive frame is between members or elements, so the path ends at its container. With
    // all frames active, key "items", index 2 and key "name" give "items[2].name".
    if (!f.active) break;
    if (f.array) {
      error_path_ += '[';
      error_path_ += std::to_string(f.index);
      error_path_ += ']';
    } else {
      if (!error_path_.empty()) error_path_ += '.';
      error_path_ += f.key;
    }
  }
}

void Reader::open_frame(bool array) {
  if (!tracking_) return;
  frames_.push_back(Frame{.array = array});
}

void Reader::close_frame() {
  if (tracking_ && !frames_.empty()) frames_.pop_back();
}

// A custom error raised inside a container takes its position once the
// closing bracket (or, in an array, a comma) right after it is consumed.
bool Reader::close_deferred(char close, bool eat_comma) {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ < text_.size() && (text_[pos_] == close || (eat_comma && text_[pos_] == ',')))
    ++pos_;
  // Past the bracket if there was one: in {"a":1} an error deferred after the 1 moves from
  // position 6 to 7. Clearing pending_ keeps the outer containers from moving it again as they
  // close.
  error_pos_ = pos_;
  pending_ = false;
  return false;
}

// ---- tokens ----------------------------------------------------------------

Kind Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // Judges by the first byte alone and leaves it unconsumed. Kind::null therefore means just an
  // "n"; the caller still has to check the rest with parse_ident.
  if (pos_ >= text_.size()) return Kind::end;
  switch (text_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-': return Kind::number;
    default: return is_digit(text_[pos_]) ? Kind::number : Kind::other;
  }
}

bool Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return fail_current(kEofValue);
    // The byte is consumed before it is compared, so a mismatch is reported at the wrong byte and
    // not at the one before it.
    if (text_[pos_++] != c) return fail_current("expected ident");
  }
  return true;
}

bool Reader::enter() {
  // The count drops before the test: a depth_left_ of 3 lets two containers open and refuses the
  // third. Callers enter before stepping over the bracket, so the error points at the bracket.
  if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// Names the value that was found instead of the expected one. Scalars are read in full first,
// which puts the position after them and lets a malformed one report its own syntax error. Arrays
// and objects are not entered, so the position stays before their bracket.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  std::string what;
  switch (k) {
    case Kind::end: return fail_peek(kEofValue);
    case Kind::null:
      ++pos_;
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case Kind::boolean: {
      const bool t = text_[pos_++] == 't';
      if (!parse_ident(t ? "rue" : "alse")) return false;
      what = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      Number n;
      if (!parse_number(n)) return false;
      what = describe_number(n);
      break;
    }
    case Kind::string: {
      ++pos_;
      std::string_view s;
      if (!parse_string(s)) return false;
      what = "string " + qy::text::debug_quoted(s);
      break;
    }
    case Kind::array: what = "sequence"; break;
    case Kind::object: what = "map"; break;
    case Kind::other: return fail_peek(kExpectedValue);
  }
  return fail_data_at(pos_, fmt::format("invalid type: {}, expected {}", what, expected));
}

// ---- scalars ---------------------------------------------------------------

bool Reader::read_null(std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  if (k == Kind::end) return fail_peek(kEofValue);
  if (k != Kind::null) return fail_invalid_type(expected);
  ++pos_;
  return parse_ident("ull");
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  if (k == Kind::end) return fail_peek(kEofValue);
  if (k != Kind::boolean) return fail_invalid_type(expected);
  // out is written before the rest of the word is checked, so it may have changed even when the
  // call fails.
  out = text_[pos_++] == 't';
  return parse_ident(out ? "rue" : "alse");
}

bool Reader::read_number(Number& out, std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  if (k == Kind::end) return fail_peek(kEofValue);
  if (k != Kind::number) return fail_invalid_type(expected);
  return parse_number(out);
}

bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    case Number::Type::u64: out = n.u; return true;
    // A negative integer has the right type but a wrong value, hence "invalid value"; 1.0 and
    // "-0", which parse as floating point, get "invalid type" below.
    case Number::Type::i64:
      return fail_data_at(pos_, fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
    case Number::Type::f64: break;
  }
  return fail_data_at(pos_, fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

bool Reader::read_i64(std::int64_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    case Number::Type::u64:
      // The signed range ends at 9223372036854775807; larger values that fit 64 unsigned bits are
      // a wrong value, and those too long even for that arrive as f64 and are a wrong type.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX))
        return fail_data_at(pos_, fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Type::i64: out = n.i; return true;
    case Number::Type::f64: break;
  }
  return fail_data_at(pos_, fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    // Integers above 2^53 may be rounded to the nearest double.
    case Number::Type::u64: out = static_cast<double>(n.u); break;
    case Number::Type::i64: out = static_cast<double>(n.i); break;
    case Number::Type::f64: out = n.f; break;
  }
  return true;
}

// At "-" or a digit.
bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const std::size_t len = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= len) return fail_current(kEofValue);
  const char first = text_[pos_++];
  std::uint64_t sig = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (pos_ < len && is_digit(text_[pos_])) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (pos_ < len && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. With sig = 1844674407370955161 a next digit of 5
      // gives exactly UINT64_MAX and fits; a 6 makes the bound one smaller and turns the number
      // into a float. The remaining digits are still consumed.
      if (!is_float && (sig > (UINT64_MAX - d) / 10)) is_float = true;  // too long: float
      if (!is_float) sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return fail_current(kInvalidNumber);
  }
  if (pos_ < len && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= len) return fail_peek(kEofValue);
    if (!is_digit(text_[pos_])) return fail_peek(kInvalidNumber);
    while (pos_ < len && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < len && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < len && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= len) return fail_current(kEofValue);
    if (!is_digit(text_[pos_++])) return fail_current(kInvalidNumber);
    while (pos_ < len && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out.type = Number::Type::u64;
      out.u = sig;
      return true;
    }
    // "-0" and integers below the signed range are floating point.
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.type = Number::Type::i64;
      // Unsigned negation wraps without undefined behaviour: a sig of 5 becomes 2^64 - 5, which
      // converts to -5, and 2^63 becomes INT64_MIN.
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
  }
  out.type = Number::Type::f64;
  // Floats are converted from the original text, sign included, because sig is incomplete once a
  // number is too long or has a fraction.
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  double v = 0;
  auto res = std::from_chars(b, e, v);
  // from_chars gives this one code for too large and too small and leaves v alone, so strtod is
  // asked which it was: infinity for 1e400, zero for 1e-400. It needs a terminated string, hence
  // the copy.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow reads as zero.
    std::string copy(b, e);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail_current("number out of range");
  } else if (res.ec != std::errc() || std::isinf(v)) {
    return fail_current("number out of range");
  }
  out.f = v;
  return true;
}

bool Reader::decode_hex(std::uint16_t& out) {
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail_current(kEofString);
    const int h = hex_value(text_[pos_++]);
    if (h < 0) return fail_current("invalid escape");
    // Each digit shifts the earlier ones up by four bits: "00e9" ends as 0xE9.
    n = (n << 4) | static_cast<unsigned>(h);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

// At the byte after a backslash.
bool Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail_current(kEofString);
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_current("invalid escape");
  }
  std::uint16_t n1 = 0;
  if (!decode_hex(n1)) return false;
  // The second half of a surrogate pair cannot come first.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_current("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    qy::text::append_utf8(out, n1);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_current(kEofString);
    if (text_[pos_++] != want) return fail_current("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_current("lone leading surrogate in hex escape");
  const char32_t cp = 0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00));
  qy::text::append_utf8(out, cp);
  return true;
}

// After the opening quote. The result views the text itself when the string
// holds no escapes, the scratch buffer otherwise.
bool Reader::parse_string(std::string_view& out) {
  const std::size_t len = text_.size();
  // Start of the bytes not yet copied to the scratch buffer. Without an escape it stays at the
  // first byte and the result is a plain slice of the text.
  std::size_t run = pos_;
  // Collects the bits of all raw bytes, so that the UTF-8 check can be left out when none is 0x80
  // or above; what the escapes add is encoded here and needs no check of its own.
  unsigned char high = 0;
  bool copied = false;
  for (;;) {
    while (pos_ < len && !kStringStop[static_cast<unsigned char>(text_[pos_])]) {
      high |= static_cast<unsigned char>(text_[pos_]);
      ++pos_;
    }
    if (pos_ >= len) return fail_current(kEofString);
    const char c = text_[pos_];
    if (c == '"') {
      if (copied) {
        scratch_.append(text_.data() + run, pos_ - run);
        // This view lasts until the next string with an escape is parsed, since that one reuses
        // the buffer.
        out = scratch_;
      } else {
        out = text_.substr(run, pos_ - run);
      }
      ++pos_;
      if ((high & 0x80) && !qy::text::is_valid_utf8(out))
        return fail_current("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (!parse_escape(scratch_)) return false;
      // The next run begins after the escape, whose decoded form is already in the buffer.
      run = pos_;
      continue;
    }
    ++pos_;
    return fail_current("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Copy the view if it must outlive the next read or skip: a later string with an escape, even a
// key, may overwrite it.
bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  if (k == Kind::end) return fail_peek(kEofValue);
  if (k != Kind::string) return fail_invalid_type(expected);
  ++pos_;
  return parse_string(out);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view v;
  if (!read_string_view(v, expected)) return false;
  out.assign(v);
  return true;
}

// ---- containers ------------------------------------------------------------

namespace {
// Whether the last byte before pos that is not white space is `open`: then
// no element has been read yet.
bool just_opened(std::string_view text, std::size_t pos, char open) {
  while (pos > 0 && is_ws(text[pos - 1])) --pos;
  // Needs no flag for the first element: a finished value ends in a quote, a digit, a letter or a
  // closing bracket, so an opening one here means that nothing was read.
  return pos > 0 && text[pos - 1] == open;
}
}  // namespace

bool Reader::begin_array(std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  if (k == Kind::end) return fail_peek(kEofValue);
  if (k != Kind::array) return fail_invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  open_frame(true);
  return true;
}

bool Reader::next_element() {
  if (failed_) return false;
  // Between elements the frame is inactive, so an error about a comma or bracket is laid to the
  // array and not to the element before.
  if (tracking_ && !frames_.empty()) frames_.back().active = false;
  if (peek() == Kind::end) return fail_peek(kEofList);
  const char c = text_[pos_];
  // False means either the end or a failure, and the bracket stays unconsumed. Callers go on to
  // end_array, which tells the two apart.
  if (c == ']') return false;
  if (!just_opened(text_, pos_, '[')) {
    if (c != ',') return fail_peek("expected `,` or `]`");
    ++pos_;
    if (peek() == Kind::end) return fail_peek(kEofValue);
    // Catches "[1,]" here, before the caller tries to read a value.
    if (text_[pos_] == ']') return fail_peek("trailing comma");
  }
  if (tracking_ && !frames_.empty()) {
    auto& f = frames_.back();
    f.index = f.count++;
    f.active = true;
  }
  return true;
}

bool Reader::end_array() {
  if (failed_) {
    // The element reader may have stopped on a deferred error; this is where it gets its position.
    if (pending_) close_deferred(']', true);
    return false;
  }
  if (peek() == Kind::end) return fail_peek(kEofList);
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    close_frame();
    return true;
  }
  if (c == ',') {
    ++pos_;
    // Reached when the caller closes early. For "[1,2]" closed after one element the comma is
    // stepped over and the 2 is reported as trailing characters.
    if (peek() != Kind::end && text_[pos_] == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool Reader::begin_object(std::string_view expected) {
  if (failed_) return false;
  const Kind k = peek();
  if (k == Kind::end) return fail_peek(kEofValue);
  if (k != Kind::object) return fail_invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  open_frame(false);
  return true;
}

bool Reader::next_key(std::string_view& key) {
  if (failed_) return false;
  if (tracking_ && !frames_.empty()) frames_.back().active = false;
  if (peek() == Kind::end) return fail_peek(kEofObject);
  char c = text_[pos_];
  if (c == '}') return false;
  if (!just_opened(text_, pos_, '{')) {
    if (c != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    if (peek() == Kind::end) return fail_peek(kEofValue);
    c = text_[pos_];
    if (c == '}') return fail_peek("trailing comma");
  }
  if (c != '"') return fail_peek("key must be a string");
  ++pos_;
  if (!parse_string(key)) return false;
  // The frame keeps its own copy of the key but turns active in colon(), so a missing colon is
  // reported against the object.
  if (tracking_ && !frames_.empty()) frames_.back().key.assign(key);
  return true;
}

bool Reader::colon() {
  if (failed_) return false;
  if (peek() == Kind::end) return fail_peek(kEofObject);
  if (text_[pos_] != ':') return fail_peek("expected `:`");
  ++pos_;
  if (tracking_ && !frames_.empty()) frames_.back().active = true;
  return true;
}

bool Reader::end_object() {
  if (failed_) {
    if (pending_) close_deferred('}', false);
    return false;
  }
  if (peek() == Kind::end) return fail_peek(kEofObject);
  const char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    close_frame();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  return fail_peek("trailing characters");
}

// Skips without building anything; nesting is tracked on a byte stack so
// deep input cannot exhaust the call stack.
bool Reader::skip_value() {
  if (failed_) return false;
  // stack_ holds the outer open containers and enclosing the innermost one, each as its opening
  // bracket. While skipping [{"a":1},2], the stack is "[" and enclosing is "{" when the 1 is read.
  stack_.clear();
  char enclosing = 0;
  // Open containers count against the same depth as read values do, given
  // back as each one closes (after an error the reader is done anyway).
  for (;;) {
    const Kind k = peek();
    char frame = 0;
    switch (k) {
      case Kind::end: return fail_peek(kEofValue);
      case Kind::null:
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case Kind::boolean: {
        const bool t = text_[pos_++] == 't';
        if (!parse_ident(t ? "rue" : "alse")) return false;
        break;
      }
      case Kind::number: {
        Number n;
        // Skipped scalars are checked as strictly as read ones: 1e400 or a broken escape fails
        // here too.
        if (!parse_number(n)) return false;
        break;
      }
      case Kind::string: {
        ++pos_;
        std::string_view s;
        if (!parse_string(s)) return false;
        break;
      }
      case Kind::array:
      case Kind::object:
        if (!enter()) return false;
        if (enclosing) stack_ += enclosing;
        enclosing = 0;
        frame = text_[pos_++];
        break;
      case Kind::other: return fail_peek(kExpectedValue);
    }
    bool accept_comma = false;
    // Zero means that a scalar was just read. It either was the whole value or belongs to the
    // container it stands in, where a comma or the closing bracket must come next.
    if (frame == 0) {
      if (enclosing) {
        frame = enclosing;
        enclosing = 0;
      } else if (!stack_.empty()) {
        frame = stack_.back();
        stack_.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }
    for (;;) {
      const Kind n = peek();
      if (n == Kind::end)
        return fail_peek(frame == '[' ? kEofList : kEofObject);
      const char c = text_[pos_];
      // A comma is allowed only after a value, which refuses "[,1]". After it the outer loop wants
      // a value, so "[1,]" fails there with "expected value".
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        leave();
        if (stack_.empty()) return true;
        frame = stack_.back();
        stack_.pop_back();
        accept_comma = true;
        // Goes round again without reading a value, so that runs such as "]]}" close one container
        // after another.
        continue;
      }
      if (accept_comma)
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and colon are consumed here, which leaves the outer loop at a value for
    // both kinds of container.
    if (frame == '{') {
      const Kind n = peek();
      if (n == Kind::end) return fail_peek(kEofObject);
      if (n != Kind::string) return fail_peek("key must be a string");
      ++pos_;
      std::string_view s;
      if (!parse_string(s)) return false;
      if (peek() == Kind::end) return fail_peek(kEofObject);
      if (text_[pos_] != ':') return fail_peek("expected `:`");
      ++pos_;
    }
    if (enclosing) stack_ += enclosing;
    enclosing = frame;
  }
}

// ---- generic values --------------------------------------------------------

template <class J>
bool Reader::read_generic(J& out) {
  if (failed_) return false;
  switch (peek()) {
    case Kind::end: return fail_peek(kEofValue);
    case Kind::null:
      ++pos_;
      out = nullptr;
      return parse_ident("ull");
    case Kind::boolean: {
      const bool t = text_[pos_++] == 't';
      out = t;
      return parse_ident(t ? "rue" : "alse");
    }
    case Kind::number: {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.type) {
        case Number::Type::u64: out = n.u; break;
        case Number::Type::i64: out = n.i; break;
        case Number::Type::f64: out = n.f; break;
      }
      return true;
    }
    case Kind::string: {
      ++pos_;
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case Kind::array: {
      if (!begin_array()) return false;
      out = J::array();
      while (next_element()) {
        J e;
        if (!read_generic(e)) break;
        out.push_back(std::move(e));
      }
      return end_array();
    }
    case Kind::object: {
      if (!begin_object()) return false;
      out = J::object();
      std::string_view k;
      while (next_key(k)) {
        // Copied because key is a view that may lie in the scratch buffer, which a string inside
        // the value can overwrite.
        std::string key(k);
        J e;
        if (!colon() || !read_generic(e)) break;
        // A repeated key replaces the earlier value, so the last one wins.
        out[key] = std::move(e);
      }
      return end_object();
    }
    case Kind::other: break;
  }
  return fail_peek(kExpectedValue);
}

bool Reader::read_value(nlohmann::json& out) { return read_generic(out); }
bool Reader::read_value(nlohmann::ordered_json& out) { return read_generic(out); }

// White space after the value is accepted and anything else is an error, so "1 2" fails here, not
// in the read of the 1.
bool Reader::finish() {
  if (failed_) return false;
  if (peek() != Kind::end) return fail_peek("trailing characters");
  return true;
}

}  // namespace qy::json
