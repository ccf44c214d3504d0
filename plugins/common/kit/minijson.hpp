// The deployment plug-ins' own lenient JSON reader and compact writer.
// Reading keeps numbers as their source text, objects as ordered pairs
// (repeats kept), accepts trailing commas and refuses escaped surrogates;
// it decodes UTF-8 in place and refuses nesting deeper than kMaxDepth
// (these texts may be HTTP bodies read inside the paste server).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::plugin::kit {

class Json {
 public:
  enum class Kind { Null, Bool, Number, Str, Array, Object, Error };
  using Pair = std::pair<std::string, Json>;

  static constexpr int kMaxDepth = 256;

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool b);
  static Json number(std::string text);
  static Json str(std::string s);
  static Json array(std::vector<Json> items);
  static Json object(std::vector<Pair> pairs);
  static Json error(std::string message);

  // The first value of the text; the error value "unparseable" when none.
  static Json parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_error() const { return kind_ == Kind::Error; }
  bool is_true() const { return kind_ == Kind::Bool && flag_; }
  // Number text, string value or error message.
  const std::string& text() const { return text_; }
  const std::vector<Json>& items() const { return items_; }
  const std::vector<Pair>& pairs() const { return pairs_; }

  // The first pair named key; Null when not an object or absent.
  Json get(std::string_view key) const;
  std::optional<std::string> get_str(std::string_view key) const;
  std::vector<std::string> get_strings(std::string_view key) const;

  // Compact writing; the error value writes as null.
  std::string json() const;

 private:
  Kind kind_ = Kind::Null;
  bool flag_ = false;
  std::string text_;
  std::vector<Json> items_;
  std::vector<Pair> pairs_;
  void write(std::string& out) const;
};

// Walks one document by the reader's grammar and depth limit without
// building it whole: containers are entered and left member by member, and
// only the values asked for are built, for documents too big to hold as a
// Json tree. Once a step fails, every later step fails too.
//
//   JsonCursor c(text);
//   if (c.begin_object())
//     while (auto key = c.next_key()) { if (*key == "a") use(c.value()); else c.skip(); }
//   if (c.failed()) ...
class JsonCursor {
 public:
  // `depth` counts containers already open around `pos`.
  explicit JsonCursor(std::string_view text, std::size_t pos = 0, int depth = 0);
  // A temporary string would be gone before the first step.
  explicit JsonCursor(std::string&& text, std::size_t pos = 0, int depth = 0) = delete;

  // Byte offset of the next unread character.
  std::size_t position() const { return pos_; }
  bool failed() const { return failed_; }

  // Enter the object (array) at the position; false, without failing, when
  // the next value is something else.
  bool begin_object();
  bool begin_array();
  // Inside an object: the next member's key, positioned at its value;
  // nullopt when the object closed (or on a failure).
  std::optional<std::string> next_key();
  // Inside an array: true when an item follows, positioned at it; false when
  // the array closed (or on a failure).
  bool next_item();
  // Builds the value at the position (the error value on a failure).
  Json value();
  // Checks the value at the position and moves past it, building nothing.
  bool skip();

 private:
  struct Open {
    char close;
    bool first;
  };
  std::string_view text_;
  std::size_t pos_;
  int base_;
  bool failed_ = false;
  std::vector<Open> open_;

  int depth() const;
  char peek();
  bool fail();
  bool enter(char open);
  bool advance(char close);
};

// The JSON string literal of a text.
std::string q(std::string_view s);

}  // namespace qy::plugin::kit
