#include "lensamel/json.hpp"

#include <charconv>

#include "lensamel/atof.hpp"

namespace lensamel::json {

namespace {

bool key_less(const Member& a, const Member& b) {
  const size_t n = a.key_len < b.key_len ? a.key_len : b.key_len;
  const int c = n ? memcmp(a.key, b.key, n) : 0;
  return c != 0 ? c < 0 : a.key_len < b.key_len;
}

bool key_equal(const Member& a, const Member& b) {
  return a.key_len == b.key_len && (a.key_len == 0 || memcmp(a.key, b.key, a.key_len) == 0);
}

// Stable merge sort (members are plain values).
void sort_members(Member* m, size_t n, Member* tmp) {
  if (n < 2) return;
  const size_t h = n / 2;
  sort_members(m, h, tmp);
  sort_members(m + h, n - h, tmp);
  size_t i = 0, j = h, k = 0;
  while (i < h && j < n) tmp[k++] = key_less(m[j], m[i]) ? m[j++] : m[i++];
  while (i < h) tmp[k++] = m[i++];
  while (j < n) tmp[k++] = m[j++];
  memcpy(m, tmp, n * sizeof(Member));
}

enum class Fault {
  eof_value,
  eof_list,
  eof_object,
  eof_string,
  expected_value,
  expected_ident,
  expected_list_comma,
  expected_object_comma,
  expected_colon,
  key_not_string,
  trailing_comma,
  trailing_characters,
  invalid_number,
  invalid_escape,
  control_character,
  too_deep,
};

const char* fault_text(Fault f) {
  switch (f) {
    case Fault::eof_value: return "EOF while parsing a value";
    case Fault::eof_list: return "EOF while parsing a list";
    case Fault::eof_object: return "EOF while parsing an object";
    case Fault::eof_string: return "EOF while parsing a string";
    case Fault::expected_value: return "expected value";
    case Fault::expected_ident: return "expected ident";
    case Fault::expected_list_comma: return "expected `,` or `]`";
    case Fault::expected_object_comma: return "expected `,` or `}`";
    case Fault::expected_colon: return "expected `:`";
    case Fault::key_not_string: return "key must be a string";
    case Fault::trailing_comma: return "trailing comma";
    case Fault::trailing_characters: return "trailing characters";
    case Fault::invalid_number: return "invalid number";
    case Fault::invalid_escape: return "invalid escape";
    case Fault::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::too_deep: return "nesting deeper than 128";
  }
  return "invalid JSON";
}

void put_utf8(Buf& out, unsigned cp) {
  char b[4];
  if (cp < 0x80) {
    out.push(static_cast<char>(cp));
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6)), b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 2);
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12)), b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 3);
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18)), b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }
}

class Parser {
 public:
  Parser(const char* p, size_t n, Arena& a) : p_(p), n_(n), arena_(a) {}

  bool document(Value& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (i_ < n_) return fail(Fault::trailing_characters, i_);
    return true;
  }

  void message(Buf& out) const {
    out.append(fault_text(fault_));
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < at_ && k < n_; ++k)
      if (p_[k] == '\n') ++line, line_start = k + 1;
    // A fault at a byte names that byte's column; one at the end the
    // number of bytes on the last line.
    const size_t column = at_ < n_ ? at_ - line_start + 1 : at_ - line_start;
    out.append(" at line ");
    out.append_uint(line);
    out.append(" column ");
    out.append_uint(column);
  }

 private:
  bool fail(Fault f, size_t at) {
    fault_ = f;
    at_ = at;
    return false;
  }
  void skip_ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }

  bool value(Value& out, int depth) {
    if (i_ >= n_) return fail(Fault::eof_value, n_);
    const char c = p_[i_];
    switch (c) {
      case 'n': return ident("null", out, Kind::null, false);
      case 't': return ident("true", out, Kind::boolean, true);
      case 'f': return ident("false", out, Kind::boolean, false);
      case '"': {
        out.kind = Kind::string;
        return string(out.str, out.len);
      }
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(Fault::expected_value, i_);
    }
  }

  bool ident(const char* word, Value& out, Kind kind, bool b) {
    for (size_t k = 0; word[k]; ++k, ++i_) {
      if (i_ >= n_) return fail(Fault::eof_value, n_);
      if (p_[i_] != word[k]) return fail(Fault::expected_ident, i_);
    }
    out.kind = kind;
    out.boolean = b;
    return true;
  }

  bool digits(size_t& k) {
    const size_t from = k;
    while (k < n_ && p_[k] >= '0' && p_[k] <= '9') ++k;
    return k > from;
  }

  bool number(Value& out) {
    const size_t start = i_;
    size_t k = i_;
    if (p_[k] == '-') ++k;
    if (k >= n_) return fail(Fault::eof_value, n_);
    if (p_[k] == '0') {
      ++k;
      if (k < n_ && p_[k] >= '0' && p_[k] <= '9') return fail(Fault::invalid_number, k);
    } else if (!digits(k)) {
      return fail(Fault::invalid_number, k);
    }
    if (k < n_ && p_[k] == '.') {
      ++k;
      if (k >= n_) return fail(Fault::eof_value, n_);
      if (!digits(k)) return fail(Fault::invalid_number, k);
    }
    if (k < n_ && (p_[k] == 'e' || p_[k] == 'E')) {
      ++k;
      if (k < n_ && (p_[k] == '+' || p_[k] == '-')) ++k;
      if (k >= n_) return fail(Fault::eof_value, n_);
      if (!digits(k)) return fail(Fault::invalid_number, k);
    }
    bool overflow = false;
    const double v = decimal_to_double(p_ + start, k - start, overflow);
    i_ = k;
    if (overflow) {
      // Beyond the float range: what a browser's reader and writer make null.
      out.kind = Kind::null;
      return true;
    }
    out.kind = Kind::number;
    out.number = v;
    return true;
  }

  bool hex4(size_t at, unsigned& cp) {
    cp = 0;
    for (size_t k = at; k < at + 4; ++k) {
      if (k >= n_) return fail(Fault::eof_string, n_);
      const char c = p_[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return fail(Fault::invalid_escape, k);
      cp = cp * 16 + d;
    }
    return true;
  }

  bool string(const char*& s, size_t& len) {
    ++i_;  // the opening quote
    Buf out;
    for (;;) {
      if (i_ >= n_) return fail(Fault::eof_string, n_);
      const unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c < 0x20) return fail(Fault::control_character, i_);
      if (c != '\\') {
        size_t k = i_;
        while (k < n_ && p_[k] != '"' && p_[k] != '\\' && static_cast<unsigned char>(p_[k]) >= 0x20) ++k;
        out.append(p_ + i_, k - i_);
        i_ = k;
        continue;
      }
      if (++i_ >= n_) return fail(Fault::eof_string, n_);
      const char e = p_[i_++];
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
          unsigned cp;
          if (!hex4(i_, cp)) return false;
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < n_ && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
            unsigned lo;
            if (!hex4(i_ + 2, lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          put_utf8(out, cp);
          break;
        }
        default: return fail(Fault::invalid_escape, i_ - 1);
      }
    }
    len = out.size();
    char* mem = static_cast<char*>(arena_.take(len));
    if (len) memcpy(mem, out.data(), len);
    s = mem;
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail(Fault::too_deep, i_);
    ++i_;
    List<Value> items;
    skip_ws();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
    } else {
      for (;;) {
        Value v;
        skip_ws();
        if (i_ < n_ && p_[i_] == ']' && items.size() > 0) return fail(Fault::trailing_comma, i_);
        if (!value(v, depth)) return false;
        items.push(v);
        skip_ws();
        if (i_ >= n_) return fail(Fault::eof_list, n_);
        if (p_[i_] == ',') {
          ++i_;
          continue;
        }
        if (p_[i_] == ']') {
          ++i_;
          break;
        }
        return fail(Fault::expected_list_comma, i_);
      }
    }
    out.kind = Kind::array;
    out.count = items.size();
    out.items = static_cast<Value*>(arena_.take(items.size() * sizeof(Value)));
    if (items.size()) memcpy(out.items, items.data(), items.size() * sizeof(Value));
    return true;
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail(Fault::too_deep, i_);
    ++i_;
    List<Member> members;
    skip_ws();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        if (i_ >= n_) return fail(Fault::eof_object, n_);
        if (p_[i_] == '}' && members.size() > 0) return fail(Fault::trailing_comma, i_);
        if (p_[i_] != '"') return fail(Fault::key_not_string, i_);
        Member m{};
        if (!string(m.key, m.key_len)) return false;
        skip_ws();
        if (i_ >= n_) return fail(Fault::eof_object, n_);
        if (p_[i_] != ':') return fail(Fault::expected_colon, i_);
        ++i_;
        skip_ws();
        if (!value(m.value, depth)) return false;
        members.push(m);
        skip_ws();
        if (i_ >= n_) return fail(Fault::eof_object, n_);
        if (p_[i_] == ',') {
          ++i_;
          continue;
        }
        if (p_[i_] == '}') {
          ++i_;
          break;
        }
        return fail(Fault::expected_object_comma, i_);
      }
    }
    // Sorted by key; of a repeated key the last value stays.
    const size_t n = members.size();
    Member* tmp = static_cast<Member*>(arena_.take(n * sizeof(Member)));
    sort_members(members.data(), n, tmp);
    size_t kept = 0;
    for (size_t k = 0; k < n; ++k) {
      if (k + 1 < n && key_equal(members[k], members[k + 1])) continue;
      members[kept++] = members[k];
    }
    out.kind = Kind::object;
    out.count = kept;
    out.members = static_cast<Member*>(arena_.take(kept * sizeof(Member)));
    if (kept) memcpy(out.members, members.data(), kept * sizeof(Member));
    return true;
  }

  const char* p_;
  size_t n_;
  size_t i_ = 0;
  Arena& arena_;
  Fault fault_ = Fault::expected_value;
  size_t at_ = 0;
};

}  // namespace

struct Arena::Chunk {
  Chunk* next;
};

Arena::~Arena() {
  while (head_) {
    Chunk* next = head_->next;
    free(head_);
    head_ = next;
  }
}

void* Arena::take(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  if (bytes > left_) {
    const size_t size = bytes > 32768 ? bytes : 32768;
    auto* c = static_cast<Chunk*>(grow(nullptr, sizeof(Chunk) + 8 + size));
    c->next = head_;
    head_ = c;
    at_ = reinterpret_cast<char*>(c) + ((sizeof(Chunk) + 7) & ~size_t{7});
    left_ = size;
  }
  void* p = at_;
  at_ += bytes;
  left_ -= bytes;
  return p;
}

const Value* Value::find(const char* key, size_t key_len) const {
  if (kind != Kind::object) return nullptr;
  const Member probe{key, key_len, {}};
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (key_less(members[mid], probe)) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && key_equal(members[lo], probe) ? &members[lo].value : nullptr;
}

bool check_utf8(const char* s, size_t n, Buf& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) width = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) width = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else width = 0;
    size_t good = 1;  // bytes of a valid prefix
    bool complete = width != 0;
    if (width) {
      for (size_t k = 1; k < width; ++k) {
        if (i + k >= n) {
          complete = false;
          good = 0;  // cut off by the end
          break;
        }
        const unsigned char b = p[i + k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
          complete = false;
          break;
        }
        ++good;
      }
    }
    if (complete) {
      i += width;
      continue;
    }
    if (width && good == 0) {
      error.append("incomplete utf-8 byte sequence from index ");
      error.append_uint(i);
    } else {
      error.append("invalid utf-8 sequence of ");
      error.append_uint(good);
      error.append(" bytes from index ");
      error.append_uint(i);
    }
    return false;
  }
  return true;
}

bool parse(const char* text, size_t len, Arena& arena, Value& out, Buf& error) {
  Parser p(text, len, arena);
  out = Value{};
  if (p.document(out)) return true;
  p.message(error);
  return false;
}

void write_string(const char* s, size_t n, Buf& out) {
  static const char hex[] = "0123456789abcdef";
  out.push('"');
  size_t run = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (!esc && c >= 0x20) continue;
    out.append(s + run, k - run);
    run = k + 1;
    if (esc) {
      out.append(esc);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    }
  }
  out.append(s + run, n - run);
  out.push('"');
}

void write_number(double v, Buf& out) {
  if (v != v || v - v != 0) {  // not finite
    out.append("null");
    return;
  }
  if (v == 0) {
    out.push('0');
    return;
  }
  if (v < 0) {
    out.push('-');
    v = -v;
  }
  // Shortest round-trip digits, then laid out as a browser's JSON writer does.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char digits[20];
  size_t k = 0;
  const char* q = sci;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp10 = 0;
  bool neg = false;
  for (++q; q < r.ptr; ++q) {
    if (*q == '-') neg = true;
    else if (*q != '+') exp10 = exp10 * 10 + (*q - '0');
  }
  if (neg) exp10 = -exp10;
  const int n = exp10 + 1;  // the decimal point's place after the digits' start
  const int kk = static_cast<int>(k);
  if (kk <= n && n <= 21) {
    out.append(digits, k);
    for (int z = 0; z < n - kk; ++z) out.push('0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<size_t>(n));
    out.push('.');
    out.append(digits + n, k - static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    for (int z = 0; z < -n; ++z) out.push('0');
    out.append(digits, k);
  } else {
    out.push(digits[0]);
    if (k > 1) {
      out.push('.');
      out.append(digits + 1, k - 1);
    }
    out.push('e');
    out.push(n - 1 < 0 ? '-' : '+');
    out.append_uint(static_cast<unsigned long long>(n - 1 < 0 ? 1 - n : n - 1));
  }
}

void write(const Value& v, Buf& out) {
  switch (v.kind) {
    case Kind::null: out.append("null"); return;
    case Kind::boolean: out.append(v.boolean ? "true" : "false"); return;
    case Kind::number: write_number(v.number, out); return;
    case Kind::string: write_string(v.str, v.len, out); return;
    case Kind::array:
      out.push('[');
      for (size_t k = 0; k < v.count; ++k) {
        if (k) out.push(',');
        write(v.items[k], out);
      }
      out.push(']');
      return;
    case Kind::object:
      out.push('{');
      for (size_t k = 0; k < v.count; ++k) {
        if (k) out.push(',');
        write_string(v.members[k].key, v.members[k].key_len, out);
        out.push(':');
        write(v.members[k].value, out);
      }
      out.push('}');
      return;
  }
}

}  // namespace lensamel::json
