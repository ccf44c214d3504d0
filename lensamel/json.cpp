/*
 * Parses JSON text into a tree of plain values and writes such trees back as compact text. The
 * reader's events drive Builder, which collects the children of open containers on stacks and
 * copies each finished container into the Arena. Strings, keys, items and members all point into
 * that Arena, so it must outlive the parsed values. Objects are stored sorted by key without
 * repeats; find's binary search depends on this, and write emits members in that order rather than
 * the order of the source text.
 */
#include "lensamel/json.hpp"

#include <charconv>

#include "lensamel/atof.hpp"
#include "lib/json_core/reader.hpp"
#include "lib/json_core/writer.hpp"

namespace lensamel::json {

namespace {

// Orders keys by their bytes as unsigned values, with a prefix before the longer key: "a" comes
// before "ab". Key lengths are explicit, so a zero byte inside a key counts like any other.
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
  // On equal keys the merge takes the left half's member first, so repeats stay in text order.
  // end_object needs this to find the last one.
  size_t i = 0, j = h, k = 0;
  while (i < h && j < n) tmp[k++] = key_less(m[j], m[i]) ? m[j++] : m[i++];
  while (i < h) tmp[k++] = m[i++];
  while (j < n) tmp[k++] = m[j++];
  // Both halves used the same tmp, which works because each call copies its result back before
  // returning. tmp needs room for n members.
  memcpy(m, tmp, n * sizeof(Member));
}

const char* fault_text(const qy::json_core::Fault& f, size_t n) {
  using qy::json_core::Error;
  // The same error reads differently when the text simply stopped: a list_comma fault at offset 2
  // of the two-byte text [1 reports an EOF, while one inside the text names the expected
  // characters.
  const bool end = f.at >= n;
  switch (f.error) {
    case Error::value:
    case Error::literal:
    case Error::digits:
    case Error::fraction:
    case Error::exponent:
      if (end) return "EOF while parsing a value";
      return f.error == Error::value ? "expected value" : f.error == Error::literal ? "expected ident" : "invalid number";
    case Error::leading_zero: return "invalid number";
    case Error::list_comma: return end ? "EOF while parsing a list" : "expected `,` or `]`";
    case Error::list_trailing_comma:
    case Error::object_trailing_comma: return "trailing comma";
    case Error::key: return end ? "EOF while parsing an object" : "key must be a string";
    case Error::colon: return end ? "EOF while parsing an object" : "expected `:`";
    case Error::object_comma: return end ? "EOF while parsing an object" : "expected `,` or `}`";
    case Error::string_end: return "EOF while parsing a string";
    case Error::control: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Error::escape: return "invalid escape";
    case Error::hex: return end ? "EOF while parsing a string" : "invalid escape";
    case Error::too_deep: return "nesting deeper than 128";
    case Error::trailing: return "trailing characters";
    case Error::surrogate:    // lone surrogates read as U+FFFD here
    case Error::string_utf8:  // and the text is checked as a whole first
      break;
  }
  return "invalid JSON";
}

// Appends the message with a 1-based line and a column counted in bytes, not characters. In
// "ab\ncd" the second line starts at 3, so a fault at 4 gives column 4 - 3 + 1 = 2, and one at the
// end, 5, gives 5 - 3 = 2.
void fault_message(const char* p, size_t n, const qy::json_core::Fault& f, Buf& out) {
  out.append(fault_text(f, n));
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < f.at && k < n; ++k)
    if (p[k] == '\n') ++line, line_start = k + 1;
  // A fault at a byte names that byte's column; one at the end the
  // number of bytes on the last line.
  const size_t column = f.at < n ? f.at - line_start + 1 : f.at - line_start;
  out.append(" at line ");
  out.append_uint(line);
  out.append(" column ");
  out.append_uint(column);
}

// Builds the values in the arena from the reader's events. The items and
// members of the open containers wait on two stacks; a container that
// closes moves its share into the arena.
class Builder {
 public:
  explicit Builder(Arena& a) : arena_(a) {}

  // Stays null until the outermost value is complete.
  Value root;

  Buf& scratch() { return scratch_; }
  void null_value() { put(Value{}); }
  void boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    put(v);
  }
  void number(const char* text, size_t n) {
    bool overflow = false;
    const double d = decimal_to_double(text, n, overflow);
    Value v;
    if (!overflow) {  // beyond the float range: what a browser's reader and writer make null
      v.kind = Kind::number;
      v.number = d;
    }
    put(v);
  }
  void string(const char* s, size_t n) {
    Value v;
    v.kind = Kind::string;
    v.str = copy(s, n);
    v.len = n;
    put(v);
  }
  // The name waits in key_ until put attaches it to the next value.
  void key(const char* s, size_t n) {
    key_ = copy(s, n);
    key_len_ = n;
  }
  // The frame saves the pending key because keys inside the container overwrite key_; deliver puts
  // it back at the end.
  void begin_array() { frames_.push(Frame{false, items_.size(), key_, key_len_}); }
  void begin_object() { frames_.push(Frame{true, members_.size(), key_, key_len_}); }
  void end_array() {
    // The frame must be popped before deliver, so that put sees the parent on top. The items must
    // also be copied out and cut from the stack first, because put may push the new array into the
    // place they held. In [[1,2],3] the inner items leave items_ empty, then the inner array and 3
    // are pushed, giving the outer array a count of 2.
    const Frame f = close();
    Value v;
    v.kind = Kind::array;
    v.count = items_.size() - f.start;
    v.items = static_cast<Value*>(arena_.take(v.count * sizeof(Value)));
    if (v.count) memcpy(v.items, items_.data() + f.start, v.count * sizeof(Value));
    items_.resize_down(f.start);
    deliver(f, v);
  }
  void end_object() {
    const Frame f = close();
    // Sorted by key; of a repeated key the last value stays.
    Member* m = members_.data() + f.start;
    const size_t n = members_.size() - f.start;
    // This sorting space is not given back; it stays in the arena until the arena is destroyed.
    Member* tmp = static_cast<Member*>(arena_.take(n * sizeof(Member)));
    sort_members(m, n, tmp);
    size_t kept = 0;
    for (size_t k = 0; k < n; ++k) {
      // Skips a member whose right neighbour has the same key. {"a":1,"b":2,"a":3} sorts to a:1,
      // a:3, b:2 and keeps a:3 and b:2.
      if (k + 1 < n && key_equal(m[k], m[k + 1])) continue;
      m[kept++] = m[k];
    }
    Value v;
    v.kind = Kind::object;
    v.count = kept;
    v.members = static_cast<Member*>(arena_.take(kept * sizeof(Member)));
    if (kept) memcpy(v.members, m, kept * sizeof(Member));
    members_.resize_down(f.start);
    deliver(f, v);
  }

 private:
  struct Frame {
    bool object;
    size_t start;     // its first item or member on the stack
    const char* key;  // the name it has in the object around it
    size_t key_len;
  };

  // The copy has no terminating zero, so its length must travel with it.
  const char* copy(const char* s, size_t n) {
    char* mem = static_cast<char*>(arena_.take(n));
    if (n) memcpy(mem, s, n);
    return mem;
  }
  Frame close() {
    const Frame f = frames_[frames_.size() - 1];
    frames_.resize_down(frames_.size() - 1);
    return f;
  }
  void deliver(const Frame& f, const Value& v) {
    key_ = f.key;
    key_len_ = f.key_len;
    put(v);
  }
  // Routes a finished value by the innermost open container: none makes it the root, an object
  // pairs it with the pending key, an array appends it.
  void put(const Value& v) {
    if (frames_.size() == 0) root = v;
    else if (frames_[frames_.size() - 1].object) members_.push(Member{key_, key_len_, v});
    else items_.push(v);
  }

  Arena& arena_;
  List<Frame> frames_;
  List<Value> items_;
  List<Member> members_;
  const char* key_ = nullptr;
  size_t key_len_ = 0;
  Buf scratch_;
};

}  // namespace

// Header of a block; the bytes handed out follow it in the same allocation.
struct Arena::Chunk {
  Chunk* next;
};

// Memory is released only here, all blocks at once, which ends the life of every value built in
// them.
Arena::~Arena() {
  while (head_) {
    Chunk* next = head_->next;
    free(head_);
    head_ = next;
  }
}

void* Arena::take(size_t bytes) {
  // Rounding to 8 keeps every returned address aligned for the structs stored here: 13 bytes use
  // 16, and 0 uses none.
  bytes = (bytes + 7) & ~size_t{7};
  if (bytes > left_) {
    // A request above 32768 bytes gets a block of just its size. Whatever was left in the previous
    // block is not used again.
    const size_t size = bytes > 32768 ? bytes : 32768;
    // The 8 extra bytes cover rounding the header size up to a multiple of 8.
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

// Returns null for a missing key or a value that is not an object; a member holding JSON null
// still gives a pointer. The loop narrows to the first key not less than the probe, so one
// equality test decides.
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

// Appends to error only on failure, telling a sequence cut short from an invalid one.
bool check_utf8(const char* s, size_t n, Buf& error) {
  const qy::json_core::Utf8Fault f = qy::json_core::find_utf8_fault(s, n);
  if (!f.found) return true;
  if (f.cut) {
    error.append("incomplete utf-8 byte sequence from index ");
  } else {
    error.append("invalid utf-8 sequence of ");
    error.append_uint(f.valid);
    error.append(" bytes from index ");
  }
  error.append_uint(f.at);
  return false;
}

// On failure out is null and error gains the message; what the builder had already taken stays in
// the arena.
bool parse(const char* text, size_t len, Arena& arena, Value& out, Buf& error) {
  Builder b(arena);
  qy::json_core::Fault fault;
  qy::json_core::Options options;
  // The limit also bounds the recursion of write over a parsed tree.
  options.max_depth = kMaxDepth;
  out = Value{};
  if (!qy::json_core::read(text, len, options, b, fault)) {
    fault_message(text, len, fault, error);
    return false;
  }
  out = b.root;
  return true;
}

void write_string(const char* s, size_t n, Buf& out) { qy::json_core::write_string(out, s, n); }

void write_number(double v, Buf& out) {
  // Subtracting an infinity from itself gives NaN, which compares unequal to 0, so the second test
  // catches both infinities.
  if (v != v || v - v != 0) {  // not finite
    out.append("null");
    return;
  }
  // Negative zero lands here too and loses its sign.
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
  // Without a precision to_chars gives the fewest digits that read back as v, at most 17, so
  // digits cannot overflow.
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
  // 12.5 arrives as 1.25e+01: digits 125 and exp10 = 1 give n = 2, and the point goes after 12.
  const int n = exp10 + 1;  // the decimal point's place after the digits' start
  const int kk = static_cast<int>(k);
  // Whole numbers are padded with zeros up to 21 places: 1e20 has n = 21 and is written out, 1e21
  // has n = 22 and becomes 1e+21.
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

// Recurses once per nesting level and adds no white space, so texts differing only in spacing or
// member order come out the same.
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
