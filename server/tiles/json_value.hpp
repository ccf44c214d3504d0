// A small strict JSON tree with source positions, for reading mount
// documents: members keep their order and duplicates, numbers keep whether
// they were written as integers, and every value knows its line and column.
// Local to the tile mounts until the shared record reader offers positions.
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
  std::size_t line = 1, column = 1;                  // where the value starts

  // "null", "a boolean", "a number", "a string", "a sequence", "a map", with
  // the value for scalars, as in "invalid type: string \"x\"".
  std::string describe() const;
};

// Parses one value at the start of text (after white space). consumed is the
// byte offset just after the value. Errors read "... at line L column C".
std::expected<Value, std::string> parse_prefix(std::string_view text, std::size_t& consumed);

// One value; only white space may follow ("trailing characters at ...").
std::expected<Value, std::string> parse(std::string_view text);

std::string at(const Value& v);  // " at line L column C"

}  // namespace quillory::tile_mount::json_tree
