// Pull reader over JSON text: the one parser behind record reading and
// generic values. It walks the text token by token, decodes straight into the
// caller's variables and keeps the first error with its line and column
// (column = bytes consumed on the line when reading stopped).
//
// Every call returns false once an error is held; error() then gives the
// message with its " at line L column C" suffix. Custom errors raised while
// a container is open (fail_deferred) take their position when that
// container is closed, as the texts of this system expect.
//
// A Reader is a short-lived, single-threaded object; the text it reads must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qy::json {

// What the next value starts with.
enum class Kind { null, boolean, number, string, array, object, end, other };

// A number as read: unsigned when it is a non-negative integer, signed when
// a negative integer fits in 64 bits, floating point otherwise.
struct Number {
  enum class Type { u64, i64, f64 } type = Type::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int max_depth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // A reader that allows `depth_limit` nested arrays and objects (deeper is
  // "recursion limit exceeded"), for readers whose own limit differs.
  Reader(std::string_view text, int depth_limit) : text_(text), depth_left_(depth_limit + 1) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and tells what comes next (nothing is consumed).
  Kind peek();

  // Scalars. `expected` names what the caller wants, for "invalid type: …,
  // expected …" texts when the value is of another JSON type.
  bool read_null(std::string_view expected = "unit");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  bool read_i64(std::int64_t& out, std::string_view expected = "i64");
  bool read_f64(double& out, std::string_view expected = "f64");
  bool read_number(Number& out, std::string_view expected = "a number");
  bool read_string(std::string& out, std::string_view expected = "a string");
  // The decoded text stays valid until the next call on this reader.
  bool read_string_view(std::string_view& out,
                        std::string_view expected = "a string");

  // Arrays: begin_array consumes "["; next_element is true when a value
  // follows (the caller then reads it) and false at "]" or on error;
  // end_array consumes "]" and must be called even after an error.
  bool begin_array(std::string_view expected = "a sequence");
  bool next_element();
  bool end_array();

  // Objects: next_key reads the next member name (false at "}" or on error;
  // the view is valid until the next call), colon consumes the ":" before
  // the value, end_object consumes "}" and must be called even after an
  // error.
  bool begin_object(std::string_view expected = "a map");
  bool next_key(std::string_view& key);
  bool colon();
  bool end_object();

  // Skips one complete value, checking it is well-formed.
  bool skip_value();

  // Generic values; object members of `json` come out sorted, those of
  // `ordered_json` in text order (a repeated name keeps the last value).
  bool read_value(nlohmann::json& out);
  bool read_value(nlohmann::ordered_json& out);

  // Refuses the next value as "invalid type: <what it is>, expected
  // <expected>"; a scalar is consumed first, so the position follows it.
  bool fail_invalid_type(std::string_view expected);
  // A custom error positioned here (a data error), or just past the next
  // byte (counted as malformed text, like "expected value").
  bool fail_here(std::string message);
  bool fail_next(std::string message);
  // A custom data error positioned when the innermost open container is
  // closed.
  bool fail_deferred(std::string message);

  // Only white space may follow the value.
  bool finish();

  bool failed() const { return failed_; }
  // The message with its position suffix.
  const std::string& error();

  // Whether the held error is about the data (a value of the wrong type or
  // range, or a custom error: a member missing, repeated, unknown) rather
  // than text that is not well-formed JSON. Answers tell the two apart.
  bool data_error() const { return data_error_; }

  // Path tracking, off unless asked for before reading: the error then also
  // names where it happened, as the member names and element positions of
  // the values being read ("items[2].name"; "" at the top level). Values
  // skipped by skip_value are not looked into.
  void track_path() { tracking_ = true; }
  const std::string& error_path() const { return error_path_; }

  // Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  // The whole text being read (it lives as long as the caller's text).
  std::string_view text() const { return text_; }

 private:
  bool fail_at(std::size_t pos, std::string_view message);
  bool fail_peek(std::string_view message);
  bool fail_current(std::string_view message);
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  bool parse_string(std::string_view& out);
  bool parse_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool close_deferred(char close, bool eat_comma);
  template <class J>
  bool read_generic(J& out);
  bool enter();
  void leave() { ++depth_left_; }
  bool fail_data_at(std::size_t pos, std::string_view message);
  void note_path();
  void open_frame(bool array);
  void close_frame();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = max_depth;
  bool failed_ = false;
  bool pending_ = false;
  std::size_t error_pos_ = 0;
  std::string message_;
  std::string error_;
  std::string scratch_;
  std::string stack_;

  // One per open array or object while tracking; `active` once the reader
  // is inside a member's or an element's value.
  struct Frame {
    bool array = false;
    bool active = false;
    std::size_t index = 0;  // the element being read; next_element counts
    std::size_t count = 0;
    std::string key;
  };
  bool tracking_ = false;
  bool data_error_ = false;
  std::vector<Frame> frames_;
  std::string error_path_;
};

// A failed read, for callers that answer the two kinds of error apart and
// name the member (see Reader::data_error and Reader::error_path).
struct ReadFailure {
  bool data = false;  // false: the text is not well-formed JSON
  std::string path;   // "" at the top level
  std::string message;  // with its " at line L column C" suffix
};

}  // namespace qy::json
