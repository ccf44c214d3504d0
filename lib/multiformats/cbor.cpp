/*
 * Turns JSON values into DAG-CBOR bytes and back. Encoding walks the value recursively and appends
 * to one string through the write primitives. Decoding is a recursive descent over a byte span:
 * each item reads its head, checks a declared length against the bytes left and then reads its
 * payload, while one shared position moves forward only. The first failure stops either walk and
 * travels back up as a message, which for decoding carries a byte offset.
 */
#include "lib/multiformats/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace qy::mf::cbor {

// The low five bits hold an argument up to 23 directly; above that, 24, 25, 26 or 27 announces 1,
// 2, 4 or 8 big-endian bytes. Taking the first branch that fits gives the shortest head: as
// unsigned integers, 23 is 17, 24 is 18 18 and 500 is 19 01 F4 in hex.
void write_head(std::string& out, Major major, std::uint64_t n) {
  const auto m = static_cast<unsigned char>(static_cast<unsigned>(major) << 5);
  auto put_be = [&](int bytes) {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
  };
  if (n < 24) {
    out += static_cast<char>(m | n);
  } else if (n <= 0xFF) {
    out += static_cast<char>(m | 24);
    put_be(1);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m | 25);
    put_be(2);
  } else if (n <= 0xFFFFFFFFull) {
    out += static_cast<char>(m | 26);
    put_be(4);
  } else {
    out += static_cast<char>(m | 27);
    put_be(8);
  }
}

void write_uint(std::string& out, std::uint64_t v) { write_head(out, Major::unsigned_int, v); }

// CBOR stores a negative v as -1 - v, so -1 becomes 0 and -100 becomes 99. Adding 1 before
// negating keeps INT64_MIN in range, where a plain -v would overflow.
void write_int(std::string& out, std::int64_t v) {
  if (v >= 0)
    write_head(out, Major::unsigned_int, static_cast<std::uint64_t>(v));
  else
    write_head(out, Major::negative_int, static_cast<std::uint64_t>(-(v + 1)));
}

// Writes s as it is; encode_into checks for UTF-8 before it calls this. The length counts bytes,
// not characters.
void write_text(std::string& out, std::string_view s) {
  write_head(out, Major::text, s.size());
  out.append(s);
}

void write_bytes(std::string& out, ByteSpan b) {
  write_head(out, Major::bytes, b.size());
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// Major type 7 with 20 for false and 21 for true; write_null uses 22. Decoder::item reads the same
// three numbers.
void write_bool(std::string& out, bool v) { out += static_cast<char>(v ? 0xF5 : 0xF4); }

void write_null(std::string& out) { out += static_cast<char>(0xF6); }

// The exact bit pattern goes out most significant byte first, so 1.5 becomes FB 3F F8 and six zero
// bytes.
void write_float(std::string& out, double v) {
  out += static_cast<char>(0xFB);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((bits >> s) & 0xFF);
}

void write_link(std::string& out, const Cid& cid) {
  write_head(out, Major::tag, kLinkTag);
  Bytes b = cid.bytes();
  write_head(out, Major::bytes, b.size() + 1);
  out += '\0';  // the multibase "identity" prefix DAG-CBOR links carry
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

namespace {

// Puts "b" before "aa" by length; equal lengths compare as unsigned bytes, so 0x80 and above come
// after ASCII.
bool canonical_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Returns a message on failure and nullopt on success. After a failure out still holds what was
// written so far, which encode_as drops. Scalars are finished inside the switch; arrays and
// objects leave it to share the depth check.
template <class J>
std::optional<std::string> encode_into(std::string& out, const J& v, KeyOrder order, int depth) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null: write_null(out); return std::nullopt;
    case T::boolean: write_bool(out, v.template get<bool>()); return std::nullopt;
    case T::number_unsigned: write_uint(out, v.template get<std::uint64_t>()); return std::nullopt;
    case T::number_integer: write_int(out, v.template get<std::int64_t>()); return std::nullopt;
    case T::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) return std::string("NaN and infinities have no DAG-CBOR form");
      write_float(out, d);
      return std::nullopt;
    }
    case T::string: {
      const auto& s = v.template get_ref<const std::string&>();
      if (!qy::text::is_valid_utf8(s)) return std::string("text is not valid UTF-8");
      write_text(out, s);
      return std::nullopt;
    }
    case T::binary: {
      const auto& b = v.get_binary();
      write_bytes(out, ByteSpan(b.data(), b.size()));
      return std::nullopt;
    }
    case T::array:
    case T::object:
      break;
    default: return std::string("value has no DAG-CBOR form");
  }
  // The outermost value has depth 0, so 256 containers may nest and the next one is refused. This
  // bounds the recursion, and Decoder::item uses the same limit.
  if (depth >= kMaxDepth) return fmt::format("nesting deeper than {} levels", kMaxDepth);
  if (v.is_array()) {
    write_head(out, Major::array, v.size());
    for (const auto& item : v)
      if (auto e = encode_into(out, item, order, depth + 1)) return e;
    return std::nullopt;
  }
  write_head(out, Major::map, v.size());
  // Iterators are sorted in place of members, so v stays untouched. In canonical order
  // {"bb":1,"a":2} comes out as A2 61 61 02 62 62 62 01.
  std::vector<typename J::const_iterator> members;
  members.reserve(v.size());
  for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
  if (order == KeyOrder::canonical)
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return canonical_less(a.key(), b.key()); });
  for (const auto& it : members) {
    if (!qy::text::is_valid_utf8(it.key())) return std::string("map key is not valid UTF-8");
    write_text(out, it.key());
    if (auto e = encode_into(out, it.value(), order, depth + 1)) return e;
  }
  return std::nullopt;
}

template <class J>
Result<std::string> encode_as(const J& v, KeyOrder order) {
  std::string out;
  if (auto e = encode_into(out, v, order, 0)) return std::unexpected(std::move(*e));
  return out;
}

// J is nlohmann::json: its sorted map keeps the duplicate check cheap.
template <class J>
class Decoder {
 public:
  explicit Decoder(ByteSpan in) : in_(in) {}

  Result<J> run() {
    J v;
    if (!item(v, 0)) return std::unexpected(std::move(error_));
    // One item has to use up the input: 01 02 fails with trailing bytes at byte 1.
    if (pos_ != in_.size()) return std::unexpected(fmt::format("trailing bytes after the data item at byte {}", pos_));
    return v;
  }

 private:
  // Returns false so that callers can report and leave in one statement; the message waits in
  // error_ until run picks it up.
  bool fail(std::size_t at, std::string what) {
    error_ = fmt::format("{} at byte {}", what, at);
    return false;
  }

  std::size_t left() const { return in_.size() - pos_; }

  // Reads one head: major type, additional information and argument.
  bool head(unsigned& major, unsigned& info, std::uint64_t& arg) {
    if (pos_ >= in_.size()) return fail(pos_, "unexpected end of input");
    const std::uint8_t b = in_[pos_++];
    major = b >> 5;
    info = b & 0x1F;
    if (info < 24) {
      arg = info;
      return true;
    }
    if (info > 27) {
      if (info == 31) return fail(pos_ - 1, "indefinite length is not DAG-CBOR");
      return fail(pos_ - 1, fmt::format("reserved additional information {}", info));
    }
    const std::size_t n = std::size_t{1} << (info - 24);
    if (left() < n) return fail(pos_, "unexpected end of input");
    arg = 0;
    for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | in_[pos_++];
    return true;
  }

  // Dividing the bytes left avoids the overflow that n * min_bytes_each could have. With 7 bytes
  // left a map may claim 3 members, each needing at least a key byte and a value byte, and a claim
  // of 4 fails. Once this passes, n fits in size_t and the callers' casts lose nothing.
  bool length_fits(std::size_t at, std::uint64_t n, std::uint64_t min_bytes_each) {
    if (n > left() / min_bytes_each)
      return fail(at, fmt::format("length {} exceeds the {} bytes left", n, left()));
    return true;
  }

  bool text(std::size_t at, std::uint64_t n, std::string& out) {
    if (!length_fits(at, n, 1)) return false;
    out.assign(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    if (!qy::text::is_valid_utf8(out)) return fail(at, "text string is not valid UTF-8");
    return true;
  }

  // Reads one item at pos_ into v and calls itself for array elements and map values. at keeps the
  // start of the head, so errors about a length or value point there and not to where reading had
  // got.
  bool item(J& v, int depth) {
    const std::size_t at = pos_;
    unsigned major, info;
    std::uint64_t arg;
    if (!head(major, info, arg)) return false;
    switch (static_cast<Major>(major)) {
      case Major::unsigned_int: v = arg; return true;
      case Major::negative_int:
        // The value is -1 - arg, so INT64_MAX gives exactly -2^63. Checking first keeps the cast
        // and the subtraction in range.
        if (arg > static_cast<std::uint64_t>(INT64_MAX)) return fail(at, "negative integer below -2^63");
        v = -static_cast<std::int64_t>(arg) - 1;
        return true;
      case Major::bytes: {
        if (!length_fits(at, arg, 1)) return false;
        typename J::binary_t::container_type b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                               in_.begin() + static_cast<std::ptrdiff_t>(pos_ + arg));
        pos_ += static_cast<std::size_t>(arg);
        v = J::binary(std::move(b));
        return true;
      }
      case Major::text: {
        std::string s;
        if (!text(at, arg, s)) return false;
        v = std::move(s);
        return true;
      }
      case Major::array: {
        if (depth >= kMaxDepth) return fail(at, fmt::format("nesting deeper than {} levels", kMaxDepth));
        if (!length_fits(at, arg, 1)) return false;
        // Set before the loop so that an array of length 0 becomes [] and not null; the map case
        // does the same.
        v = J::array();
        for (std::uint64_t i = 0; i < arg; ++i) {
          J item_v;
          if (!item(item_v, depth + 1)) return false;
          v.push_back(std::move(item_v));
        }
        return true;
      }
      case Major::map: {
        if (depth >= kMaxDepth) return fail(at, fmt::format("nesting deeper than {} levels", kMaxDepth));
        if (!length_fits(at, arg, 2)) return false;
        v = J::object();
        for (std::uint64_t i = 0; i < arg; ++i) {
          const std::size_t key_at = pos_;
          unsigned kmajor, kinfo;
          std::uint64_t karg;
          if (!head(kmajor, kinfo, karg)) return false;
          if (static_cast<Major>(kmajor) != Major::text) return fail(key_at, "map key is not a text string");
          std::string key;
          if (!text(key_at, karg, key)) return false;
          // Checked here because operator[] below would silently overwrite the earlier member.
          if (v.contains(key)) return fail(key_at, fmt::format("duplicate map key {}", qy::text::debug_quoted(key)));
          J value;
          if (!item(value, depth + 1)) return false;
          v[std::move(key)] = std::move(value);
        }
        return true;
      }
      case Major::tag: {
        if (arg != kLinkTag) return fail(at, fmt::format("tag {} is not DAG-CBOR", arg));
        const std::size_t inner_at = pos_;
        unsigned imajor, iinfo;
        std::uint64_t iarg;
        if (!head(imajor, iinfo, iarg)) return false;
        if (static_cast<Major>(imajor) != Major::bytes) return fail(inner_at, "link is not a byte string");
        if (!length_fits(inner_at, iarg, 1)) return false;
        ByteSpan body = in_.subspan(pos_, static_cast<std::size_t>(iarg));
        pos_ += static_cast<std::size_t>(iarg);
        // The emptiness test has to come first, as body[0] needs a byte.
        if (body.empty() || body[0] != 0) return fail(inner_at, "link does not start with the byte 0");
        auto cid = cid_from_bytes(body.subspan(1));
        if (!cid) return fail(inner_at, "link is not a CID: " + cid.error());
        v = J::object();
        v["/"] = cid->to_string();
        return true;
      }
      // Here info selects the meaning, and for 25, 26 and 27 arg holds the raw bits of a float.
      case Major::simple: {
        switch (info) {
          case 20: v = false; return true;
          case 21: v = true; return true;
          case 22: v = nullptr; return true;
          case 23: return fail(at, "undefined is not DAG-CBOR");
          case 25: case 26: case 27: {
            double d;
            if (info == 25) d = half_to_double(static_cast<std::uint16_t>(arg));
            else if (info == 26) d = std::bit_cast<float>(static_cast<std::uint32_t>(arg));
            else d = std::bit_cast<double>(arg);
            if (!std::isfinite(d)) return fail(at, "NaN and infinities are not DAG-CBOR");
            v = d;
            return true;
          }
          default: return fail(at, fmt::format("simple value {} is not DAG-CBOR", arg));
        }
      }
    }
    return fail(at, "unknown major type");
  }

  // Adding 1024 restores the implied leading one, and 25 is the exponent bias 15 plus the 10
  // fraction bits: 3E00 has exponent 15 and fraction 512, so 1536 * 2^-10 = 1.5. Exponent 0 has no
  // implied one, which makes 0001 equal 2^-24. Infinity and NaN are returned as such, and item
  // refuses them.
  static double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double val;
    if (exp == 0) val = std::ldexp(mant, -24);
    else if (exp != 31) val = std::ldexp(mant + 1024, exp - 25);
    else val = mant == 0 ? INFINITY : NAN;
    return (h & 0x8000) ? -val : val;
  }

  ByteSpan in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<std::string> encode(const nlohmann::json& v, KeyOrder order) { return encode_as(v, order); }
Result<std::string> encode(const nlohmann::ordered_json& v, KeyOrder order) { return encode_as(v, order); }

Result<nlohmann::json> decode(ByteSpan in) { return Decoder<nlohmann::json>(in).run(); }

}  // namespace qy::mf::cbor
