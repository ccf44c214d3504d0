/*
 * Turns JSON text into a value tree, walks it piece by piece without a tree, and writes trees back
 * compactly. One recursive reader holds the grammar: parsing runs it once from the start, while
 * the cursor makes a fresh reader at its saved offset and then stores the offset that reader
 * reached. Inside the reader a failure travels up as an empty optional; only the outer calls turn
 * it into an error value or the cursor's lasting failed flag. A cursor's caller must build, skip
 * or enter the value after each key or item before asking for the next one.
 */
#include "plugins/common/kit/minijson.hpp"

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace qy::plugin::kit {

Json Json::boolean(bool b) {
  Json j;
  j.kind_ = Kind::Bool;
  j.flag_ = b;
  return j;
}
// The text goes in unchecked and write() emits it as it stands, so a caller must pass valid JSON
// number text.
Json Json::number(std::string text) {
  Json j;
  j.kind_ = Kind::Number;
  j.text_ = std::move(text);
  return j;
}
Json Json::str(std::string s) {
  Json j;
  j.kind_ = Kind::Str;
  j.text_ = std::move(s);
  return j;
}
Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}
Json Json::object(std::vector<Pair> pairs) {
  Json j;
  j.kind_ = Kind::Object;
  j.pairs_ = std::move(pairs);
  return j;
}
Json Json::error(std::string message) {
  Json j;
  j.kind_ = Kind::Error;
  j.text_ = std::move(message);
  return j;
}

namespace {

// Reads code points straight from the UTF-8 text; positions are byte offsets.
// A discarding reader checks the grammar and builds nothing (every value
// reads as null), for skipping.
class Reader {
 public:
  explicit Reader(std::string_view s, std::size_t pos = 0, bool discard = false)
      : s_(s), pos_(pos), discard_(discard) {}

  std::size_t pos() const { return pos_; }
  bool at_end() {
    skip_space();
    return pos_ >= s_.size();
  }
  // The next byte after white space, or NUL at the end.
  char next_byte() {
    skip_space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  // Steps over one byte without a bounds check; call it only after next_byte() has shown that the
  // byte is there.
  void take() { ++pos_; }
  std::optional<std::string> key() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    return string();
  }

  // On success pos_ rests just after the value; on failure it stays wherever reading stopped, so
  // the caller must not read on from it.
  std::optional<Json> value(int depth) {
    skip_space();
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      if (discard_) return Json();
      return Json::str(std::move(*s));
    }
    if (c == '[' || c == '{') {
      // depth counts the containers around this value: with a limit of 256, a bracket at depth 255
      // opens the 256th level and one at depth 256 is refused. This bounds the recursion through
      // array() and object(), and with it the stack.
      if (depth >= Json::kMaxDepth) return std::nullopt;
      return c == '[' ? array(depth + 1) : object(depth + 1);
    }
    if (c == 't') return literal("true", Json::boolean(true));
    if (c == 'f') return literal("false", Json::boolean(false));
    if (c == 'n') return literal("null", Json::null());
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_number_char(s_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    if (discard_) return Json();
    return Json::number(std::string(s_.substr(start, pos_ - start)));
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  bool discard_ = false;

  static bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  }

  char32_t peek(std::size_t& next) const {
    next = pos_;
    return qy::text::next_code_point(s_, next);
  }

  // Works by code point, since a Unicode space can take several bytes and a one-byte step would
  // leave pos_ inside it.
  void skip_space() {
    while (pos_ < s_.size()) {
      std::size_t next;
      if (!qy::text::is_unicode_space(peek(next))) return;
      pos_ = next;
    }
  }

  // Compares only the word's own length and leaves what follows to the caller: in an array,
  // "truex" fails in after_item() at the x.
  std::optional<Json> literal(std::string_view word, Json v) {
    if (s_.substr(pos_, word.size()) != word) return std::nullopt;
    pos_ += word.size();
    return v;
  }

  std::optional<Json> array(int depth) {
    ++pos_;
    std::vector<Json> items;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Json::array(std::move(items));
    }
    for (;;) {
      auto v = value(depth);
      if (!v) return std::nullopt;
      if (!discard_) items.push_back(std::move(*v));
      Next n = after_item(']');
      if (n == Next::broken) return std::nullopt;
      if (n == Next::closed) return Json::array(std::move(items));
    }
  }

  std::optional<Json> object(int depth) {
    ++pos_;
    std::vector<Json::Pair> pairs;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Json::object(std::move(pairs));
    }
    for (;;) {
      // Later rounds need no skip_space() here, because after_item() has already moved past the
      // comma and the white space behind it.
      if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return std::nullopt;
      ++pos_;
      auto v = value(depth);
      if (!v) return std::nullopt;
      if (!discard_) pairs.emplace_back(std::move(*key), std::move(*v));
      Next n = after_item('}');
      if (n == Next::broken) return std::nullopt;
      if (n == Next::closed) return Json::object(std::move(pairs));
    }
  }

  enum class Next { item, closed, broken };

  // What follows an item: a comma and another item (a closing bracket is
  // still accepted after the comma), the closing bracket, or anything else.
  Next after_item(char close) {
    skip_space();
    if (pos_ >= s_.size()) return Next::broken;
    char c = s_[pos_];
    if (c == close) {
      ++pos_;
      return Next::closed;
    }
    if (c != ',') return Next::broken;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return Next::closed;
    }
    return Next::item;
  }

  static int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  }

  // pos_ must be on the opening quote and ends up after the closing one. Raw control characters,
  // line breaks included, are accepted as content; reaching the end of the text first is a
  // failure.
  std::optional<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return std::nullopt;
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') {
        // Plain ASCII bytes copy as they are; other characters are decoded
        // so a broken sequence becomes U+FFFD.
        if (static_cast<unsigned char>(c) < 0x80) {
          if (!discard_) out.push_back(c);
          ++pos_;
        } else {
          char32_t cp = qy::text::next_code_point(s_, pos_);
          if (!discard_) qy::text::append_utf8(out, cp);
        }
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return std::nullopt;
      // Decoding a code point rather than a byte keeps a multi-byte character after the backslash
      // whole. The default case then copies it, as it does for an escaped quote, slash or
      // backslash.
      char32_t e = qy::text::next_code_point(s_, pos_);
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t four[4];
          for (auto& ch : four) {
            if (pos_ >= s_.size()) return std::nullopt;
            ch = qy::text::next_code_point(s_, pos_);
          }
          std::uint32_t cp = 0;
          // A plus in the first place is passed over, leaving three digits: "+041" gives 0x41, the
          // letter A, just as "0041" does.
          int first = four[0] == '+' ? 1 : 0;
          for (int i = first; i < 4; ++i) {
            int d = hex_digit(four[i]);
            if (d < 0) return std::nullopt;
            cp = cp * 16 + static_cast<std::uint32_t>(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
          qy::text::append_utf8(out, cp);
          break;
        }
        default: qy::text::append_utf8(out, e); break;
      }
    }
  }
};

}  // namespace

Json Json::parse(std::string_view text) {
  Reader r(text);
  // Text after the first value is not looked at, so "1 2" parses as the number 1.
  std::optional<Json> v = r.value(0);
  if (!v) return Json::error("unparseable");
  return std::move(*v);
}

JsonCursor::JsonCursor(std::string_view text, std::size_t pos, int depth) : text_(text), pos_(pos), base_(depth) {}

// Adds the containers that were open before the cursor began, so value() and skip() hand the
// reader the full depth and nested text meets the same limit as in parse().
int JsonCursor::depth() const { return base_ + static_cast<int>(open_.size()); }

// Moves pos_ past white space as a side effect, which lets callers use pos_ directly afterwards.
// NUL can mean a failed cursor, the end of the text or a real NUL byte.
char JsonCursor::peek() {
  if (failed_) return '\0';
  Reader r(text_, pos_);
  char c = r.next_byte();
  pos_ = r.pos();
  return c;
}

bool JsonCursor::fail() {
  failed_ = true;
  return false;
}

// A different next byte leaves the cursor usable, so the caller can try the other kind of
// container; too much depth is a lasting failure.
bool JsonCursor::enter(char open) {
  if (peek() != open) return false;
  if (depth() >= Json::kMaxDepth) return fail();
  ++pos_;
  open_.push_back({open == '{' ? '}' : ']', true});
  return true;
}

bool JsonCursor::begin_object() { return enter('{'); }
bool JsonCursor::begin_array() { return enter('['); }

// The grammar between items: the first may close at once; later ones need a
// comma, after which a closing bracket is still accepted.
bool JsonCursor::advance(char close) {
  // Asking for a key inside an array, for an item inside an object, or for either with nothing
  // open counts as a failure.
  if (failed_ || open_.empty() || open_.back().close != close) return fail();
  bool first = open_.back().first;
  // Cleared before anything is read, so the next call demands a comma or the closing bracket. In
  // "[1,]" the first call stops at the 1; the second takes the comma, sees the bracket and closes
  // the array.
  open_.back().first = false;
  char c = peek();
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
    } else if (c != close) {
      return fail();
    }
  }
  if (c == close) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  // Tells the end of the text from a NUL byte within it; the latter passes here and is refused
  // when the key or value is read.
  if (c == '\0' && pos_ >= text_.size()) return fail();
  return true;
}

std::optional<std::string> JsonCursor::next_key() {
  if (!advance('}')) return std::nullopt;
  Reader r(text_, pos_);
  auto key = r.key();
  if (!key || r.next_byte() != ':') {
    fail();
    return std::nullopt;
  }
  r.take();
  pos_ = r.pos();
  return key;
}

bool JsonCursor::next_item() { return advance(']'); }

Json JsonCursor::value() {
  if (failed_) return Json::error("unparseable");
  Reader r(text_, pos_);
  std::optional<Json> v = r.value(depth());
  if (!v) {
    fail();
    return Json::error("unparseable");
  }
  pos_ = r.pos();
  return std::move(*v);
}

bool JsonCursor::skip() {
  if (failed_) return false;
  Reader r(text_, pos_, true);
  if (!r.value(depth())) return fail();
  pos_ = r.pos();
  return true;
}

Json Json::get(std::string_view key) const {
  if (kind_ != Kind::Object) return Json();
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return Json();
}

// The first pair with the key decides: for {"a":1,"a":"x"} the answer is nullopt, since the later
// string is not tried.
std::optional<std::string> Json::get_str(std::string_view key) const {
  if (kind_ != Kind::Object) return std::nullopt;
  for (const auto& [k, v] : pairs_)
    if (k == key) return v.kind_ == Kind::Str ? std::optional<std::string>(v.text_) : std::nullopt;
  return std::nullopt;
}

// Items that are not strings are dropped without notice, so ["a",1,"b"] gives a and b. An absent
// key or a value that is no array gives an empty list.
std::vector<std::string> Json::get_strings(std::string_view key) const {
  std::vector<std::string> out;
  if (kind_ != Kind::Object) return out;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (v.kind_ == Kind::Array)
      for (const auto& item : v.items_)
        if (item.kind_ == Kind::Str) out.push_back(item.text_);
    break;
  }
  return out;
}

std::string q(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static const char kHex[] = "0123456789abcdef";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The unsigned copy matters: where char is signed, a UTF-8 byte above 0x7F is negative and
        // would be taken for a control character.
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

void Json::write(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
    case Kind::Error: out += "null"; break;
    case Kind::Bool: out += flag_ ? "true" : "false"; break;
    case Kind::Number: out += text_; break;
    case Kind::Str: out += q(text_); break;
    case Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out.push_back(',');
        items_[i].write(out);
      }
      out.push_back(']');
      break;
    case Kind::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (i) out.push_back(',');
        out += q(pairs_[i].first);
        out.push_back(':');
        pairs_[i].second.write(out);
      }
      out.push_back('}');
      break;
  }
}

std::string Json::json() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace qy::plugin::kit
