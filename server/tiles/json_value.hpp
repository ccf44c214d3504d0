// A small strict JSON tree with source positions, for reading mount
// documents: members keep their order and duplicates, numbers keep whether
// they were written as integers, and every value knows its line and column.
// Built with the shared pull reader; the records of the tile protocol need
// the whole provider object before its kind is known, which a declared
// record cannot express.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::tile_mount::json_tree {

struct Value {
  enum class Type { null, boolean, number, string, array, object } type = Type::null;
  bool boolean = false;
  // Numbers: the literal text; integer when it has no fraction or exponent.
  std::string text;  // string value, or the number literal
  bool integer = false;
  std::vector<Value> items;                          // array
  std::vector<std::pair<std::string, Value>> members;  // object, in order
  // Positions as "bytes consumed on the line": just past the first byte of
  // the value, and just past its last byte.
  std::size_t line = 1, column = 1;
  std::size_t end_line = 1, end_column = 1;

  // "null", "a boolean", "a number", "a string", "a sequence", "a map", with
  // the value for scalars, as in "invalid type: string \"x\"".
  std::string describe() const;

  // Defined below, once Value is complete: the members vector holds pairs
  // of Value, which not every compiler instantiates inside the class.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Parses one value at the start of text (after white space). consumed is the
// byte offset just after the value. Errors read "... at line L column C".
std::expected<Value, std::string> parse_prefix(std::string_view text, std::size_t& consumed);

// One value; only white space may follow ("trailing characters at ...").
std::expected<Value, std::string> parse(std::string_view text);

// " at line L column C": past a scalar, or past a container's opening byte.
std::string at(const Value& v);
// The same just past the value's end (a container's closing byte).
std::string at_end(const Value& v);

}  // namespace quillory::tile_mount::json_tree
