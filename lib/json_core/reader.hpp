// A JSON reader that needs no library, for code that also builds as
// WebAssembly with no C++ library beneath it. It checks the grammar and
// hands what it reads to a handler as events; the handler builds its own
// values and keeps the buffer that strings with escapes are decoded into,
// and the caller words the fault in its own terms.
//
// The handler has:
//   Bytes& scratch();  // clear(), append(const char*, size_t), data(), size()
//   void null_value();  void boolean(bool);
//   void number(const char* text, size_t n);   // the literal's text
//   void string(const char* s, size_t n);      // decoded UTF-8
//   void begin_array();  void end_array();
//   void begin_object(); void key(const char* s, size_t n); void end_object();
// Texts handed over live only until the next event.
#pragma once

#include <stddef.h>

#include "lib/json_core/utf8.hpp"

namespace qy::json_core {

// What stopped a read.
enum class Error : unsigned char {
  value,                  // no value starts here (or the text ended)
  literal,                // true, false or null misspelt or cut
  digits,                 // a number's integer digits missing
  leading_zero,           // a digit after a leading zero
  fraction,               // digits missing after the point
  exponent,               // digits missing in the exponent
  list_comma,             // neither `,` nor `]` after an item
  list_trailing_comma,    // `]` right after a `,`
  key,                    // no member name (a string) here
  object_trailing_comma,  // `}` right after a `,`
  colon,                  // no `:` after a member name
  object_comma,           // neither `,` nor `}` after a member
  string_end,             // the text ended inside a string
  control,                // a control byte inside a string
  escape,                 // an unknown escape letter
  hex,                    // \u not followed by four hex digits
  surrogate,              // a lone surrogate escape (when refused)
  string_utf8,            // a string's bytes are not UTF-8 (when checked)
  too_deep,               // nesting beyond the limit
  trailing,               // more than white space after the value
};

struct Fault {
  Error error = Error::value;
  size_t at = 0;    // the byte it stopped at (the text's length at its end)
  size_t from = 0;  // where the token it was reading began
};

// How a lone surrogate escape reads.
enum class LoneSurrogates : unsigned char { replace, refuse };

// Where the nesting limit is counted. containers: a container opened inside
// max_depth others is refused at its bracket. slots: a value inside more
// than max_depth containers is refused where its slot begins (right after
// the `[`'s white space, the `,` or the `:`).
enum class DepthRule : unsigned char { containers, slots };

struct Options {
  int max_depth = 128;
  DepthRule depth_rule = DepthRule::containers;
  bool leading_zeros = false;  // read 007 as a number (its text kept as it is)
  LoneSurrogates lone_surrogates = LoneSurrogates::replace;  // replace: U+FFFD
  bool check_string_utf8 = false;  // for text not checked as a whole before
};

namespace detail {

template <class Handler>
class Reader {
 public:
  Reader(const char* p, size_t n, const Options& o, Handler& h) : p_(p), n_(n), o_(o), h_(h) {}

  bool document() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    if (i_ < n_) return fail(Error::trailing, i_, i_);
    return true;
  }
  const Fault& fault() const { return fault_; }

 private:
  bool fail(Error e, size_t at, size_t from) {
    fault_ = Fault{e, at, from};
    return false;
  }
  bool fail(Error e, size_t at) { return fail(e, at, at); }
  void skip_ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }
  bool is_digit(size_t k) const { return k < n_ && p_[k] >= '0' && p_[k] <= '9'; }
  bool digits(size_t& k) const {
    const size_t from = k;
    while (is_digit(k)) ++k;
    return k > from;
  }

  // depth: the containers around this value. i_ is at its first byte.
  bool value(int depth) {
    if (i_ >= n_) return fail(Error::value, n_);
    const char c = p_[i_];
    switch (c) {
      case 'n': return literal("null") && (h_.null_value(), true);
      case 't': return literal("true") && (h_.boolean(true), true);
      case 'f': return literal("false") && (h_.boolean(false), true);
      case '"': return string(false);
      case '[': return array(depth);
      case '{': return object(depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail(Error::value, i_);
    }
  }

  bool literal(const char* word) {
    const size_t from = i_;
    for (size_t k = 0; word[k]; ++k, ++i_) {
      if (i_ >= n_) return fail(Error::literal, n_, from);
      if (p_[i_] != word[k]) return fail(Error::literal, i_, from);
    }
    return true;
  }

  bool number() {
    const size_t start = i_;
    size_t k = i_;
    if (p_[k] == '-') ++k;
    if (k >= n_) return fail(Error::digits, n_, start);
    if (p_[k] == '0' && !o_.leading_zeros) {
      ++k;
      if (is_digit(k)) return fail(Error::leading_zero, k, start);
    } else if (!digits(k)) {
      return fail(Error::digits, k, start);
    }
    if (k < n_ && p_[k] == '.') {
      ++k;
      if (!digits(k)) return fail(Error::fraction, k, start);
    }
    if (k < n_ && (p_[k] == 'e' || p_[k] == 'E')) {
      ++k;
      if (k < n_ && (p_[k] == '+' || p_[k] == '-')) ++k;
      if (!digits(k)) return fail(Error::exponent, k, start);
    }
    i_ = k;
    h_.number(p_ + start, k - start);
    return true;
  }

  // Four hex digits at k; on a fault bad is the first byte that is none
  // (or the text's length).
  bool hex4(size_t k, unsigned& cp, size_t& bad) const {
    cp = 0;
    for (size_t e = k + 4; k < e; ++k) {
      if (k >= n_) return bad = n_, false;
      const char c = p_[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return bad = k, false;
      cp = cp * 16 + d;
    }
    return true;
  }

  // A \u escape, i_ at its first hex digit.
  bool unicode_escape() {
    const bool refuse = o_.lone_surrogates == LoneSurrogates::refuse;
    unsigned cp;
    size_t bad;
    if (!hex4(i_, cp, bad)) return fail(Error::hex, bad, i_);
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 < n_ && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
        unsigned lo;
        if (!hex4(i_ + 2, lo, bad)) return refuse ? fail(Error::surrogate, i_ + 2) : fail(Error::hex, bad, i_ + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i_ += 6;
        } else if (refuse) {
          return fail(Error::surrogate, i_ + 6);
        }
      } else if (refuse) {
        return fail(Error::surrogate, i_);
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF && refuse) {
      return fail(Error::surrogate, i_);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(h_.scratch(), cp);
    return true;
  }

  // i_ at the opening quote.
  bool string(bool is_key) {
    const size_t start = ++i_;
    bool escaped = false;
    for (;;) {
      if (i_ >= n_) return fail(Error::string_end, n_, start - 1);
      const unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"') break;
      if (c < 0x20) return fail(Error::control, i_, start - 1);
      if (c != '\\') {
        size_t k = i_ + 1;
        while (k < n_ && p_[k] != '"' && p_[k] != '\\' && static_cast<unsigned char>(p_[k]) >= 0x20) ++k;
        if (escaped) h_.scratch().append(p_ + i_, k - i_);
        i_ = k;
        continue;
      }
      if (!escaped) {
        h_.scratch().clear();
        h_.scratch().append(p_ + start, i_ - start);
        escaped = true;
      }
      if (++i_ >= n_) return fail(Error::string_end, n_, start - 1);
      const char e = p_[i_++];
      char b;
      switch (e) {
        case '"': b = '"'; break;
        case '\\': b = '\\'; break;
        case '/': b = '/'; break;
        case 'b': b = '\b'; break;
        case 'f': b = '\f'; break;
        case 'n': b = '\n'; break;
        case 'r': b = '\r'; break;
        case 't': b = '\t'; break;
        case 'u':
          if (!unicode_escape()) return false;
          continue;
        default: return fail(Error::escape, i_ - 1, start - 1);
      }
      h_.scratch().append(&b, 1);
    }
    const size_t raw = i_ - start;
    ++i_;  // the closing quote
    if (o_.check_string_utf8 && !valid_utf8(p_ + start, raw)) return fail(Error::string_utf8, i_, start - 1);
    const char* s = escaped ? reinterpret_cast<const char*>(h_.scratch().data()) : p_ + start;
    const size_t len = escaped ? h_.scratch().size() : raw;
    if (is_key) h_.key(s, len);
    else h_.string(s, len);
    return true;
  }

  bool slot_too_deep(int depth) const { return o_.depth_rule == DepthRule::slots && depth > o_.max_depth; }

  // i_ at the `[`; depth counts the containers around it.
  bool array(int depth) {
    if (o_.depth_rule == DepthRule::containers && depth + 1 > o_.max_depth) return fail(Error::too_deep, i_);
    ++i_;
    h_.begin_array();
    skip_ws();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      h_.end_array();
      return true;
    }
    for (bool first = true;; first = false) {
      if (slot_too_deep(depth + 1)) return fail(Error::too_deep, i_);
      skip_ws();
      if (!first && i_ < n_ && p_[i_] == ']') return fail(Error::list_trailing_comma, i_);
      if (!value(depth + 1)) return false;
      skip_ws();
      if (i_ < n_ && p_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < n_ && p_[i_] == ']') break;
      return fail(Error::list_comma, i_);
    }
    ++i_;
    h_.end_array();
    return true;
  }

  // i_ at the `{`; depth counts the containers around it.
  bool object(int depth) {
    if (o_.depth_rule == DepthRule::containers && depth + 1 > o_.max_depth) return fail(Error::too_deep, i_);
    ++i_;
    h_.begin_object();
    skip_ws();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      h_.end_object();
      return true;
    }
    for (bool first = true;; first = false) {
      skip_ws();
      if (!first && i_ < n_ && p_[i_] == '}') return fail(Error::object_trailing_comma, i_);
      if (i_ >= n_ || p_[i_] != '"') return fail(Error::key, i_);
      if (!string(true)) return false;
      skip_ws();
      if (i_ >= n_ || p_[i_] != ':') return fail(Error::colon, i_);
      ++i_;
      if (slot_too_deep(depth + 1)) return fail(Error::too_deep, i_);
      skip_ws();
      if (!value(depth + 1)) return false;
      skip_ws();
      if (i_ < n_ && p_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < n_ && p_[i_] == '}') break;
      return fail(Error::object_comma, i_);
    }
    ++i_;
    h_.end_object();
    return true;
  }

  const char* p_;
  size_t n_;
  size_t i_ = 0;
  const Options& o_;
  Handler& h_;
  Fault fault_;
};

}  // namespace detail

// Reads one JSON text into the handler's events; false with fault set when
// the text is no JSON (the events so far may describe part of it).
template <class Handler>
bool read(const char* text, size_t n, const Options& options, Handler& handler, Fault& fault) {
  detail::Reader<Handler> r(text, n, options, handler);
  if (r.document()) return true;
  fault = r.fault();
  return false;
}

}  // namespace qy::json_core
