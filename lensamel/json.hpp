// The view's own JSON: values kept in an arena, read by the freestanding
// core of lib/json_core, and a compact writer, over the containers of
// buf.hpp only (no C++ library strings or streams, so the WebAssembly build
// imports nothing).
//
// Reading: UTF-8 text; numbers as 64-bit floats (one too large for a float
// reads as null, as a browser's JSON reader and writer leave it); object
// members sorted by key bytes, a repeated key keeping its last value; an
// escaped lone surrogate reads as U+FFFD; nesting deeper than 128 refused.
// Errors name the fault and its place: "expected value at line 1 column 1".
// Writing: compact, standard string escaping, numbers in the form a
// browser's JSON writer gives them (2, 0.1, 1e+21, 1e-7).
#pragma once

#include <stddef.h>

#include "lensamel/buf.hpp"

namespace lensamel::json {

inline constexpr int kMaxDepth = 128;

enum class Kind : unsigned char { null, boolean, number, string, array, object };

struct Member;

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  const char* str = nullptr;  // string: its UTF-8 bytes
  size_t len = 0;
  Value* items = nullptr;      // array
  Member* members = nullptr;   // object, sorted by key, keys distinct
  size_t count = 0;

  // The member under key, or null (also when this is no object).
  const Value* find(const char* key, size_t key_len) const;
};

struct Member {
  const char* key;
  size_t key_len;
  Value value;
};

// Memory for one parse, freed at once.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  void* take(size_t bytes);

 private:
  struct Chunk;
  Chunk* head_ = nullptr;
  size_t left_ = 0;
  char* at_ = nullptr;
};

// Checks UTF-8; on a fault writes "invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I" to error.
bool check_utf8(const char* p, size_t n, Buf& error);

// Parses one JSON text (valid UTF-8) into out; false with the message in
// error on a fault.
bool parse(const char* text, size_t len, Arena& arena, Value& out, Buf& error);

void write(const Value& v, Buf& out);
void write_string(const char* s, size_t n, Buf& out);
void write_number(double v, Buf& out);

}  // namespace lensamel::json
