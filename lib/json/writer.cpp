/*
 * Turns values into JSON text by appending to a string. Writer calls first pass through
 * before_value(), which uses the stack of open containers and the after-key flag to decide on
 * commas and line breaks, and then append the value itself. Doubles are split into digits and a
 * decimal exponent by decompose(), which both the JSON form and the error-message form lay out in
 * their own way. Generic values are walked recursively through the same Writer calls, so begin and
 * end calls must be balanced.
 */
#include "lib/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"

namespace qy::json {

// ---- strings ---------------------------------------------------------------

namespace {

// Copies unescaped stretches in one piece: run marks the first byte not yet written, and is
// flushed at each byte that needs an escape and once more at the end.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  if (!qy::text::is_valid_utf8(s)) {
    append_escaped(out, qy::text::utf8_lossy(s));
    return;
  }
  append_escaped(out, s);
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// ---- floating point --------------------------------------------------------

namespace {

// Shortest round-trip digits of |v| and the decimal exponent such that
// |v| = 0.d1d2d3… × 10^point (so "point" digits come before the decimal
// point).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// For 1234.5, to_chars gives 1.2345e+03, so digits is "12345" and point is 4. Zero gives digits
// "0" and point 1. The sign comes from signbit, so -0.0 keeps it.
Decimal decompose(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  // atoi accepts the leading plus sign; the copy supplies the terminator that buf lacks.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point and Decimal has none, hence the one added.
  d.point = exp + 1;
  return d;
}

}  // namespace

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const Decimal d = decompose(v);
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - n;
  // k counts the zeros to add after the digits. 1000 has digits "1" and kk 4, so three zeros and
  // ".0" follow. 1e16 has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has "125" and kk 2.
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits "15" and kk -3, so three zeros come first. The smallest kk here is -4, as
    // in 0.00001; 1e-6 goes to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    // 1.5e-7 has digits "15" and kk -6; kk - 1 restores the exponent for one leading digit.
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const Decimal d = decompose(v);
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += '0';
  } else if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    // Nothing limits the length here: 1e300 is written as 301 digits.
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

// ---- writer ----------------------------------------------------------------

void Writer::newline_indent() {
  // Indents by the current depth, so closing calls pop open_ first to line the bracket up with its
  // parent.
  out_ += '\n';
  out_.append(2 * open_.size(), ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indentation for this member, so its value must add
  // neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level no separator is written, so a second value would run straight into the first.
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  // The longest 64-bit value takes 20 characters, sign included; to_chars adds no terminator, so
  // r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
}

void Writer::end_array() {
  // Needs an open container, since back() on an empty vector is undefined. The flag is read before
  // the pop and keeps empty containers on one line.
  const bool had = open_.back();
  open_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back(false);
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool had = open_.back();
  open_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += '}';
}

template <class J>
void Writer::generic(const J& v) {
  using T = nlohmann::detail::value_t;
  // Signed and unsigned integers stay apart so that values above the int64 maximum survive.
  // Discarded values become null, and binary data becomes an array of byte numbers.
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); return;
    case T::boolean: boolean(v.template get<bool>()); return;
    case T::number_integer: i64(v.template get<std::int64_t>()); return;
    case T::number_unsigned: u64(v.template get<std::uint64_t>()); return;
    case T::number_float: f64(v.template get<double>()); return;
    case T::string: string(v.template get_ref<const std::string&>()); return;
    case T::array:
      begin_array();
      for (const auto& e : v) generic(e);
      end_array();
      return;
    case T::object:
      begin_object();
      // The explicit iterator gives access to the member name, which a range-for over the values
      // would not.
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        generic(it.value());
      }
      end_object();
      return;
    case T::binary:
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      end_array();
      return;
  }
}

void Writer::value(const nlohmann::json& v) { generic(v); }
void Writer::value(const nlohmann::ordered_json& v) { generic(v); }

std::string dump(const nlohmann::json& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

std::string dump(const nlohmann::ordered_json& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  return out;
}

}  // namespace qy::json
