#include "server/reading/pad/json.hpp"

namespace vunst {

void append_json_string(Buf& out, Str s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push('"');
  for (size_t i = 0; i < s.n; ++i) {
    u8 c = s[i];
    switch (c) {
      case '"': out.append(Str("\\\"")); break;
      case '\\': out.append(Str("\\\\")); break;
      case '\n': out.append(Str("\\n")); break;
      case '\r': out.append(Str("\\r")); break;
      case '\t': out.append(Str("\\t")); break;
      default:
        if (c < 0x20) {
          out.append(Str("\\u00"));
          out.push(hex[c >> 4]);
          out.push(hex[c & 15]);
        } else {
          out.push(c);
        }
    }
  }
  out.push('"');
}

const JsonValue* JsonValue::get(Str key) const {
  if (type != JsonType::object) return nullptr;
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
    if (v > (~u64(0) - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool JsonValue::get_u64(Str key, u64& out) const {
  const JsonValue* v = get(key);
  return v && v->type == JsonType::number && parse_u64(v->text.view(), out);
}

namespace {

struct Reader {
  Str in;
  size_t pos = 0;
  Buf* message;

  bool fail(Str what) {
    message->clear();
    message->append(Str("JSON at byte "));
    message->decimal(pos);
    message->append(Str(": "));
    message->append(what);
    return false;
  }
  void ws() {
    while (pos < in.n && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  }
  bool lit(Str word) {
    if (in.sub(pos).starts_with(word)) {
      pos += word.n;
      return true;
    }
    return false;
  }
  static int hexv(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(u32& v) {
    if (pos + 4 > in.n) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexv(in[pos + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<u32>(h);
    }
    pos += 4;
    return true;
  }
  static void utf8(Buf& out, u32 cp) {
    if (cp < 0x80) {
      out.push(static_cast<u8>(cp));
    } else if (cp < 0x800) {
      out.push(static_cast<u8>(0xC0 | (cp >> 6)));
      out.push(static_cast<u8>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push(static_cast<u8>(0xE0 | (cp >> 12)));
      out.push(static_cast<u8>(0x80 | ((cp >> 6) & 0x3F)));
      out.push(static_cast<u8>(0x80 | (cp & 0x3F)));
    } else {
      out.push(static_cast<u8>(0xF0 | (cp >> 18)));
      out.push(static_cast<u8>(0x80 | ((cp >> 12) & 0x3F)));
      out.push(static_cast<u8>(0x80 | ((cp >> 6) & 0x3F)));
      out.push(static_cast<u8>(0x80 | (cp & 0x3F)));
    }
  }
  bool string(Buf& out) {
    ++pos;  // the opening quote
    size_t start = pos;
    for (;;) {
      if (pos >= in.n) return fail("unterminated string");
      u8 c = in[pos];
      if (c == '"') break;
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push(c);
        ++pos;
        continue;
      }
      if (++pos >= in.n) return fail("unterminated string");
      u8 e = in[pos++];
      switch (e) {
        case '"': out.push('"'); break;
        case '\\': out.push('\\'); break;
        case '/': out.push('/'); break;
        case 'b': out.push('\b'); break;
        case 'f': out.push('\f'); break;
        case 'n': out.push('\n'); break;
        case 'r': out.push('\r'); break;
        case 't': out.push('\t'); break;
        case 'u': {
          u32 cp;
          if (!hex4(cp)) return fail("bad \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            u32 lo;
            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate");
          }
          utf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
    ++pos;
    if (!valid_utf8(in.sub(start, pos - 1 - start))) return fail("string is not UTF-8");
    return true;
  }
  bool number(Buf& out) {
    size_t start = pos;
    if (pos < in.n && in[pos] == '-') ++pos;
    size_t digits = pos;
    while (pos < in.n && in[pos] >= '0' && in[pos] <= '9') ++pos;
    if (pos == digits) return fail("expected a value");
    if (pos < in.n && in[pos] == '.') {
      ++pos;
      size_t frac = pos;
      while (pos < in.n && in[pos] >= '0' && in[pos] <= '9') ++pos;
      if (pos == frac) return fail("bad number");
    }
    if (pos < in.n && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (pos < in.n && (in[pos] == '+' || in[pos] == '-')) ++pos;
      size_t exp = pos;
      while (pos < in.n && in[pos] >= '0' && in[pos] <= '9') ++pos;
      if (pos == exp) return fail("bad number");
    }
    out.append(in.sub(start, pos - start));
    return true;
  }
  bool value(JsonValue& v, int depth) {
    if (depth > 64) return fail("nested too deeply");
    ws();
    if (pos >= in.n) return fail("expected a value");
    u8 c = in[pos];
    if (c == '{') {
      v.type = JsonType::object;
      ++pos;
      ws();
      if (pos < in.n && in[pos] == '}') return ++pos, true;
      for (;;) {
        ws();
        if (pos >= in.n || in[pos] != '"') return fail("expected a member name");
        Buf key;
        if (!string(key)) return false;
        ws();
        if (pos >= in.n || in[pos] != ':') return fail("expected ':'");
        ++pos;
        JsonValue& item = v.items.emplace();
        v.keys.push(std::move(key));
        if (!value(item, depth + 1)) return false;
        ws();
        if (pos < in.n && in[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < in.n && in[pos] == '}') return ++pos, true;
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.type = JsonType::array;
      ++pos;
      ws();
      if (pos < in.n && in[pos] == ']') return ++pos, true;
      for (;;) {
        if (!value(v.items.emplace(), depth + 1)) return false;
        ws();
        if (pos < in.n && in[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < in.n && in[pos] == ']') return ++pos, true;
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.type = JsonType::string;
      return string(v.text);
    }
    if (lit("true")) return v.type = JsonType::boolean, v.boolean = true, true;
    if (lit("false")) return v.type = JsonType::boolean, v.boolean = false, true;
    if (lit("null")) return v.type = JsonType::null, true;
    v.type = JsonType::number;
    return number(v.text);
  }
};

}  // namespace

bool parse_json(Str text, JsonValue& out, Buf& message) {
  out = JsonValue();  // a value used before keeps nothing of it
  Reader r{text, 0, &message};
  if (!r.value(out, 0)) return false;
  r.ws();
  if (r.pos != text.n) return r.fail("trailing characters");
  return true;
}

}  // namespace vunst
