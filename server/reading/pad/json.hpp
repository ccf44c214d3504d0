// JSON for the pad module: a string writer that always gives valid JSON for
// valid UTF-8 input, and a small reader for the documents the module takes
// (chunk lists). The reader caps nesting at 64 and keeps numbers as their
// text, so that large integers survive.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

// Appends s as a JSON string literal, quotes included.
void append_json_string(Buf& out, Str s);

enum class JsonType : u8 { null, boolean, number, string, array, object };

struct JsonValue {
  JsonType type = JsonType::null;
  bool boolean = false;
  Buf text;                 // a string's value, or a number's literal text
  Vec<JsonValue> items;     // array items, or object values
  Vec<Buf> keys;            // object member names, beside items

  // The member named key, or null.
  const JsonValue* get(Str key) const;
  // A number member as an unsigned integer; false when absent or not one.
  bool get_u64(Str key, u64& out) const;
};

// Parses text; on failure false with message set (e.g. "JSON at byte 7:
// expected ':'").
bool parse_json(Str text, JsonValue& out, Buf& message);

// Reads an unsigned decimal integer that fills all of s; false on overflow
// or any other character.
bool parse_u64(Str s, u64& out);

}  // namespace vunst
