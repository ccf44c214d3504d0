/*
 * Parses JSON text into a tree of JsonValue nodes and answers lookups on it. parse_json sets the
 * limits and hands the text to the qy::json_core reader, which calls back into Builder for values,
 * names and container ends. Builder hangs each value under the innermost open container. If the
 * reader refuses the text, its Fault is turned into a message with a byte position. Numbers stay
 * text until get_u64 converts them.
 */
#include "server/reading/pad/json.hpp"

#include "lib/json_core/reader.hpp"
#include "lib/json_core/writer.hpp"

namespace vunst {

void append_json_string(Buf& out, Str s) {
  qy::json_core::write_string(out, s.p, s.n, qy::json_core::Controls::hex_forms);
}

const JsonValue* JsonValue::get(Str key) const {
  if (type != JsonType::object) return nullptr;
  // keys[i] names items[i]. If a name occurs twice, the earlier member is found.
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].view() == key) return &items[i];
  return nullptr;
}

bool parse_u64(Str s, u64& out) {
  if (s.empty()) return false;
  u64 v = 0;
  for (size_t i = 0; i < s.n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    u64 d = s[i] - '0';
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, d = 5
    // passes and gives the largest u64, while d = 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (~u64(0) - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool JsonValue::get_u64(Str key, u64& out) const {
  const JsonValue* v = get(key);
  // Only plain digits convert: "-1", "1.5" and "1e3" are numbers but give false, and "007" gives
  // 7.
  return v && v->type == JsonType::number && parse_u64(v->text.view(), out);
}

namespace {

using qy::json_core::Error;

const char* fault_text(Error e) {
  switch (e) {
    case Error::value:
    case Error::literal:
    case Error::digits:
    case Error::list_trailing_comma: return "expected a value";
    case Error::fraction:
    case Error::exponent: return "bad number";
    case Error::list_comma: return "expected ',' or ']'";
    case Error::key:
    case Error::object_trailing_comma: return "expected a member name";
    case Error::colon: return "expected ':'";
    case Error::object_comma: return "expected ',' or '}'";
    case Error::string_end: return "unterminated string";
    case Error::control: return "control character in string";
    case Error::escape: return "bad escape";
    case Error::hex: return "bad \\u escape";
    case Error::surrogate: return "unpaired surrogate";
    case Error::string_utf8: return "string is not UTF-8";
    case Error::too_deep: return "nested too deeply";
    case Error::trailing: return "trailing characters";
    case Error::leading_zero: break;  // leading zeros are read
  }
  return "not JSON";
}

// The byte a message names: a misspelt literal or bad \u escape where it
// began, an unknown escape just past its letter.
size_t fault_byte(const qy::json_core::Fault& f) {
  switch (f.error) {
    case Error::literal:
    case Error::hex: return f.from;
    case Error::escape: return f.at + 1;
    default: return f.at;
  }
}

// Builds the value tree from the reader's events.
struct Builder {
  JsonValue* root;
  // These point into the items of their parents. They stay valid because only the innermost
  // container grows, so a parent cannot move its children while one is open.
  Vec<JsonValue*> open;  // the containers not yet closed, innermost last
  Buf name;              // the name of the member whose value comes next
  Buf decoded;           // the reader's, for strings with escapes

  Buf& scratch() { return decoded; }

  JsonValue& slot() {
    if (open.empty()) return *root;
    JsonValue* c = open.back();
    // Pushed together with the item to keep keys and items in step. Moving the name out now also
    // frees the buffer for the members of a nested object.
    if (c->type == JsonType::object) c->keys.push(std::move(name));
    return c->items.emplace();
  }
  void null_value() { slot().type = JsonType::null; }
  void boolean(bool b) {
    JsonValue& v = slot();
    v.type = JsonType::boolean;
    v.boolean = b;
  }
  void number(const char* text, size_t n) {
    JsonValue& v = slot();
    v.type = JsonType::number;
    v.text.append(text, n);
  }
  void string(const char* s, size_t n) {
    JsonValue& v = slot();
    v.type = JsonType::string;
    v.text.append(s, n);
  }
  void begin(JsonType t) {
    JsonValue& v = slot();
    v.type = t;
    open.push(&v);
  }
  void begin_array() { begin(JsonType::array); }
  void begin_object() { begin(JsonType::object); }
  void key(const char* s, size_t n) {
    name.clear();
    name.append(s, n);
  }
  void end_array() { open.pop(); }
  void end_object() { open.pop(); }
};

}  // namespace

// The tree is built directly in out, so after a failure it may hold the part read before the
// fault. message is changed only on failure.
bool parse_json(Str text, JsonValue& out, Buf& message) {
  out = JsonValue();  // a value used before keeps nothing of it
  qy::json_core::Options options;
  options.max_depth = 64;
  options.depth_rule = qy::json_core::DepthRule::slots;
  options.leading_zeros = true;
  options.lone_surrogates = qy::json_core::LoneSurrogates::refuse;
  options.check_string_utf8 = true;
  Builder b{&out, {}, {}, {}};
  qy::json_core::Fault fault;
  if (qy::json_core::read(text.p, text.n, options, b, fault)) return true;
  message.clear();
  message.append(Str("JSON at byte "));
  message.decimal(fault_byte(fault));
  message.append(Str(": "));
  const char* t = fault_text(fault.error);
  message.append(Str(t, strlen(t)));
  return false;
}

}  // namespace vunst
