// JSON writing: a streaming writer in the compact form (no white space) or
// the indented form (two spaces per level, ": " after names, one element per
// line, empty containers as [] and {}), standard string escaping, the
// shortest round-trip form of floating-point numbers, and generic values.
//
// Strings are written as UTF-8; bytes that are not valid UTF-8 come out as
// U+FFFD so the output is always valid JSON. Nothing here throws.
//
// A Writer appends to a string owned by the caller; it is single-threaded.
// The free functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qy::json {

enum class Style { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact)
      : out_(out), pretty_(style == Style::pretty) {}

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // non-finite values are written as null
  void string(std::string_view s);

  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view name);  // the value follows with the next call
  void end_object();

  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);
  // A value that is already JSON text (one whole, well-formed value, as a
  // Reader checked it), appended as it is.
  void raw(std::string_view json_text);

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent();
  template <class J>
  void generic(const J& v);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> open_;
};

// Appends s as a JSON string literal: quotation mark, reverse solidus and
// control characters escaped (\b \f \n \r \t, others \u00xx), the rest as
// UTF-8.
void append_quoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Floating point as JSON writes it: shortest digits that read back to the
// same value, "1.0" for whole numbers, exponent form ("1e300", "1.5e-7")
// outside the usual range; non-finite values give "null".
std::string format_f64(double v);
void append_f64(std::string& out, double v);

// Floating point as error messages show it: shortest round-trip digits
// written out without exponent ("1000", "0", "-0", "1.5").
std::string display_f64(double v);

// Generic values, compact or indented. Members of `json` objects come out
// in ascending byte order of their names.
std::string dump(const nlohmann::json& v, Style style = Style::compact);
std::string dump(const nlohmann::ordered_json& v, Style style = Style::compact);

}  // namespace qy::json
