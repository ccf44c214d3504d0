#include "server/tiles/json_value.hpp"

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace quillory::tile_mount::json_tree {

namespace {

struct Parser {
  std::string_view s;
  std::size_t pos = 0;
  std::size_t line = 1, col = 1;
  int depth = 0;

  std::string where() const { return fmt::format(" at line {} column {}", line, col); }
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + where());
  }
  void advance() {
    if (s[pos] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
      ++col;
    }
    ++pos;
  }
  void skip_ws() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
      advance();
  }
  bool eof() const { return pos >= s.size(); }

  std::expected<Value, std::string> value() {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    Value v;
    v.line = line;
    v.column = col;
    char c = s[pos];
    if (c == '{') return object(std::move(v));
    if (c == '[') return array(std::move(v));
    if (c == '"') {
      auto str = string();
      if (!str) return std::unexpected(str.error());
      v.type = Value::Type::string;
      v.text = std::move(*str);
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(v));
    struct Word {
      std::string_view w;
      Value::Type type;
      bool b;
    };
    static constexpr Word words[] = {{"true", Value::Type::boolean, true},
                                     {"false", Value::Type::boolean, false},
                                     {"null", Value::Type::null, false}};
    for (auto [word, type, b] : words) {
      std::string_view w(word);
      if (s.substr(pos, w.size()) == w) {
        for (std::size_t i = 0; i < w.size(); ++i) advance();
        v.type = type;
        v.boolean = b;
        return v;
      }
    }
    return fail("expected value");
  }

  std::expected<Value, std::string> number(Value v) {
    std::size_t start = pos;
    bool integer = true;
    if (s[pos] == '-') advance();
    if (eof() || !(s[pos] >= '0' && s[pos] <= '9')) return fail("invalid number");
    if (s[pos] == '0') {
      advance();
    } else {
      while (!eof() && s[pos] >= '0' && s[pos] <= '9') advance();
    }
    if (!eof() && s[pos] == '.') {
      integer = false;
      advance();
      if (eof() || !(s[pos] >= '0' && s[pos] <= '9')) return fail("invalid number");
      while (!eof() && s[pos] >= '0' && s[pos] <= '9') advance();
    }
    if (!eof() && (s[pos] == 'e' || s[pos] == 'E')) {
      integer = false;
      advance();
      if (!eof() && (s[pos] == '+' || s[pos] == '-')) advance();
      if (eof() || !(s[pos] >= '0' && s[pos] <= '9')) return fail("invalid number");
      while (!eof() && s[pos] >= '0' && s[pos] <= '9') advance();
    }
    v.type = Value::Type::number;
    v.integer = integer;
    v.text = std::string(s.substr(start, pos - start));
    return v;
  }

  std::expected<unsigned, std::string> hex4() {
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail("EOF while parsing a string");
      char c = s[pos];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= c - '0';
      else if (c >= 'a' && c <= 'f') u |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') u |= c - 'A' + 10;
      else return fail("invalid escape");
      advance();
    }
    return u;
  }

  std::expected<std::string, std::string> string() {
    advance();  // opening quote
    std::string out;
    std::size_t run = pos;
    while (true) {
      if (eof()) return fail("EOF while parsing a string");
      unsigned char c = s[pos];
      if (c == '"') {
        out.append(s.substr(run, pos - run));
        advance();
        break;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        advance();
        continue;
      }
      out.append(s.substr(run, pos - run));
      advance();
      if (eof()) return fail("EOF while parsing a string");
      char e = s[pos];
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto u = hex4();
          if (!u) return std::unexpected(u.error());
          char32_t cp = *u;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s.substr(pos, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            advance();
            advance();
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone trailing surrogate in hex escape");
          }
          qy::text::append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
      run = pos;
    }
    if (!qy::text::is_valid_utf8(out)) return fail("invalid unicode code point");
    return out;
  }

  std::expected<Value, std::string> array(Value v) {
    if (++depth > 128) return fail("recursion limit exceeded");
    v.type = Value::Type::array;
    advance();
    skip_ws();
    if (!eof() && s[pos] == ']') {
      advance();
      --depth;
      return v;
    }
    while (true) {
      auto item = value();
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      if (s[pos] == ',') {
        advance();
        continue;
      }
      if (s[pos] == ']') {
        advance();
        break;
      }
      return fail("expected `,` or `]`");
    }
    --depth;
    return v;
  }

  std::expected<Value, std::string> object(Value v) {
    if (++depth > 128) return fail("recursion limit exceeded");
    v.type = Value::Type::object;
    advance();
    skip_ws();
    if (!eof() && s[pos] == '}') {
      advance();
      --depth;
      return v;
    }
    while (true) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (s[pos] != '"') return fail("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (eof() || s[pos] != ':') return fail("expected `:`");
      advance();
      auto item = value();
      if (!item) return item;
      v.members.emplace_back(std::move(*key), std::move(*item));
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (s[pos] == ',') {
        advance();
        continue;
      }
      if (s[pos] == '}') {
        advance();
        break;
      }
      return fail("expected `,` or `}`");
    }
    --depth;
    return v;
  }
};

}  // namespace

std::string Value::describe() const {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Type::number:
      if (!integer) return fmt::format("floating point `{}`", text);
      return fmt::format("{} `{}`", text.starts_with('-') ? "integer" : "integer", text);
    case Type::string: return fmt::format("string {}", qy::text::debug_quoted(text));
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return "value";
}

std::string at(const Value& v) { return fmt::format(" at line {} column {}", v.line, v.column); }

std::expected<Value, std::string> parse_prefix(std::string_view text, std::size_t& consumed) {
  Parser p{text};
  auto v = p.value();
  consumed = p.pos;
  return v;
}

std::expected<Value, std::string> parse(std::string_view text) {
  Parser p{text};
  auto v = p.value();
  if (!v) return v;
  p.skip_ws();
  if (!p.eof()) return p.fail("trailing characters");
  return v;
}

}  // namespace quillory::tile_mount::json_tree
