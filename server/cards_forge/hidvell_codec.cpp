#include "server/cards_forge/hidvell_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include "lib/multiformats/multiformats.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::plugins::hidvell {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kRootHalf = 0.70710677f;
constexpr std::array<int, 4> kSlots{10, 17, 18, 25};

struct Steps {
  float a, b, c;
};

Steps steps_of(std::uint8_t q) {
  float scale;
  if (q == 0)
    scale = 5000.0f;
  else if (q <= 49)
    scale = 5000.0f / static_cast<float>(q);
  else if (q <= 99)
    scale = 200.0f - 2.0f * static_cast<float>(q);
  else
    scale = 1.0f;
  float s = std::max(scale / 20.0f, 1.0f);
  auto clampf = [](float v) { return std::min(48.0f, std::max(12.0f, v)); };
  return {clampf(18.0f * s), clampf(22.0f * s), clampf(24.0f * s)};
}

std::uint64_t xorshift(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// cos(k(2n+1)pi/16) for k, n in 0..7, on the single-precision argument.
const std::array<float, 64>& cos_table() {
  static const std::array<float, 64> table = [] {
    std::array<float, 64> t{};
    for (int k = 0; k < 8; ++k)
      for (int n = 0; n < 8; ++n)
        t[8 * k + n] =
            std::cos(static_cast<float>(k) * (static_cast<float>(2 * n + 1) * kPi) * (1.0f / 16.0f));
    return t;
  }();
  return table;
}

std::array<float, 8> idct8(const std::array<float, 8>& x) {
  const auto& t = cos_table();
  std::array<float, 8> out{};
  for (int n = 0; n < 8; ++n) {
    float sum = kRootHalf * x[0];
    for (int k = 1; k < 8; ++k) sum += x[k] * t[8 * k + n];
    out[n] = 0.5f * sum;
  }
  return out;
}

std::array<float, 64> idct2d(const std::array<float, 64>& c) {
  std::array<float, 64> rows{};
  for (int u = 0; u < 8; ++u) {
    std::array<float, 8> r{};
    for (int v = 0; v < 8; ++v) r[v] = c[8 * u + v];
    auto o = idct8(r);
    for (int v = 0; v < 8; ++v) rows[8 * u + v] = o[v];
  }
  std::array<float, 64> out{};
  for (int v = 0; v < 8; ++v) {
    std::array<float, 8> col{};
    for (int u = 0; u < 8; ++u) col[u] = rows[8 * u + v];
    auto o = idct8(col);
    for (int r = 0; r < 8; ++r) out[8 * r + v] = o[r];
  }
  return out;
}

std::int32_t level_of(float c, float step) {
  float l = std::round(c / step);
  // Saturate what cannot be a 32-bit level (a NaN reads as 0).
  if (!(l > -2147483648.0f)) return l < 0 ? INT32_MIN : 0;
  if (l >= 2147483648.0f) return INT32_MAX;
  return static_cast<std::int32_t>(l);
}

float embed(float c, float step, std::uint8_t bit) {
  std::int32_t l = level_of(c, step);
  if (static_cast<std::uint8_t>(static_cast<std::uint32_t>(l) & 1u) == bit) return static_cast<float>(l) * step;
  float down = static_cast<float>(static_cast<std::int64_t>(l) - 1) * step;
  float up = static_cast<float>(static_cast<std::int64_t>(l) + 1) * step;
  return std::fabs(c - up) < std::fabs(c - down) ? up : down;
}

std::vector<float> luma_plane(std::string_view carrier, std::uint32_t width, std::uint32_t height) {
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<float> y(pixels);
  auto* p = reinterpret_cast<const unsigned char*>(carrier.data());
  for (std::size_t k = 0; k < pixels; ++k)
    y[k] = (0.299f * p[3 * k] + 0.587f * p[3 * k + 1]) + 0.114f * p[3 * k + 2];
  return y;
}

std::array<float, 64> block_samples(const std::vector<float>& y, std::uint32_t width, std::uint32_t b) {
  std::uint32_t bw = width / 8;
  std::size_t x0 = 8u * (b % bw), y0 = 8u * (b / bw);
  std::array<float, 64> s{};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) s[8 * r + c] = y[(y0 + r) * width + x0 + c] - 128.0f;
  return s;
}

bool carrier_fits(std::string_view carrier, std::uint32_t width, std::uint32_t height) {
  if (!usable_dimensions(width, height)) return false;
  return static_cast<std::uint64_t>(width) * height * 3 <= carrier.size();
}

Bytes ham_encode(const Bytes& frame) {
  Bytes bits;
  bits.reserve(frame.size() * 14);
  auto nibble = [&](std::uint8_t v) {
    std::uint8_t d3 = (v >> 3) & 1, d2 = (v >> 2) & 1, d1 = (v >> 1) & 1, d0 = v & 1;
    for (std::uint8_t b : {d3, d2, d1, d0, static_cast<std::uint8_t>(d3 ^ d2 ^ d0),
                           static_cast<std::uint8_t>(d3 ^ d1 ^ d0), static_cast<std::uint8_t>(d2 ^ d1 ^ d0)})
      bits.push_back(b);
  };
  for (std::uint8_t byte : frame) {
    nibble(byte >> 4);
    nibble(byte & 0x0f);
  }
  return bits;
}

}  // namespace

bool usable_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width < 8 || height < 8 || width % 8 || height % 8) return false;
  return static_cast<std::uint64_t>(width) * height <= kMaxPixels;
}

std::uint64_t frame_capacity(std::uint32_t width, std::uint32_t height) {
  if (width < 8 || height < 8 || width % 8 || height % 8) return 0;
  return (static_cast<std::uint64_t>(width / 8) * 4 * (height / 8)) / 14;
}

std::uint16_t crc16(std::string_view data) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char ch : data) {
    crc ^= static_cast<std::uint16_t>(ch) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

std::vector<std::uint32_t> dq_order(std::uint32_t count, std::uint64_t key) {
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::uint64_t x = key ? key : kOrderSeed;
  for (std::uint32_t j = count; j >= 2; --j) {
    x = xorshift(x);
    std::swap(order[j - 1], order[x % j]);
  }
  return order;
}

std::array<float, 8> dq_dct8(const std::array<float, 8>& x) {
  const auto& t = cos_table();
  std::array<float, 8> out{};
  float sum = 0.0f;
  for (float v : x) sum += v;
  out[0] = sum * kRootHalf * 0.5f;
  for (int k = 1; k < 8; ++k) {
    float acc = 0.0f;
    for (int n = 0; n < 8; ++n) acc += x[n] * t[8 * k + n];
    out[k] = 0.5f * acc;
  }
  return out;
}

std::array<float, 64> dq_dct2d(const std::array<float, 64>& s) {
  std::array<float, 64> rows{};
  for (int r = 0; r < 8; ++r) {
    std::array<float, 8> row{};
    for (int c = 0; c < 8; ++c) row[c] = s[8 * r + c];
    auto o = dq_dct8(row);
    for (int c = 0; c < 8; ++c) rows[8 * r + c] = o[c];
  }
  std::array<float, 64> out{};
  for (int v = 0; v < 8; ++v) {
    std::array<float, 8> col{};
    for (int r = 0; r < 8; ++r) col[r] = rows[8 * r + v];
    auto o = dq_dct8(col);
    for (int u = 0; u < 8; ++u) out[8 * u + v] = o[u];
  }
  return out;
}

std::uint8_t dq_ham_dec_codeword(const std::array<std::uint8_t, 7>& in) {
  auto x = in;
  for (auto& b : x) b &= 1;
  int s = (x[1] ^ x[2] ^ x[3] ^ x[6]) + 2 * (x[0] ^ x[2] ^ x[3] ^ x[5]) + 4 * (x[0] ^ x[1] ^ x[3] ^ x[4]);
  static constexpr std::array<int, 8> flip{-1, 6, 5, 2, 4, 1, 0, 3};
  if (s) x[flip[s]] ^= 1;
  return static_cast<std::uint8_t>(x[0] * 8 + x[1] * 4 + x[2] * 2 + x[3]);
}

std::optional<Bytes> dq_ham_decode(const Bytes& bits, std::size_t use_bits, std::size_t bytes) {
  use_bits = std::min(use_bits, bits.size());
  if (bytes > use_bits / 14) return std::nullopt;
  Bytes out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    std::array<std::uint8_t, 7> hi{}, lo{};
    std::copy_n(bits.begin() + 14 * i, 7, hi.begin());
    std::copy_n(bits.begin() + 14 * i + 7, 7, lo.begin());
    out[i] = static_cast<std::uint8_t>(dq_ham_dec_codeword(hi) << 4 | dq_ham_dec_codeword(lo));
  }
  return out;
}

std::optional<Bytes> dq_parse_framed(const Bytes& f) {
  if (f.size() < 7 || f[0] != 0x53 || f[1] != 0x47 || f[2] != 2) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(f[5]) << 8 | f[6];
  if (f.size() < 7 + len) return std::nullopt;
  Bytes payload(f.begin() + 7, f.begin() + 7 + static_cast<std::ptrdiff_t>(len));
  std::uint16_t want = static_cast<std::uint16_t>(f[3] << 8 | f[4]);
  if (crc16(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) != want)
    return std::nullopt;
  return payload;
}

std::optional<Bytes> dq_encode(std::string_view payload, std::string_view carrier, std::uint32_t width,
                               std::uint32_t height, std::uint64_t key, std::uint8_t quality) {
  if (!carrier_fits(carrier, width, height) || payload.size() > 65535) return std::nullopt;
  Bytes frame;
  frame.reserve(7 + payload.size());
  std::uint16_t crc = crc16(payload);
  frame.insert(frame.end(), {0x53, 0x47, 2, static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc),
                             static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())});
  frame.insert(frame.end(), payload.begin(), payload.end());
  Bytes bits = ham_encode(frame);
  std::uint32_t blocks = (width / 8) * (height / 8);
  if (static_cast<std::uint64_t>(blocks) * 4 < bits.size()) return std::nullopt;

  auto order = dq_order(blocks, key);
  auto y = luma_plane(carrier, width, height);
  Steps st = steps_of(quality);
  const std::array<float, 4> step{st.a, st.a, st.b, st.c};
  std::size_t next = 0;
  for (std::size_t t = 0; t < order.size() && next < bits.size(); ++t) {
    std::uint32_t b = order[t];
    auto c = dq_dct2d(block_samples(y, width, b));
    for (int slot = 0; slot < 4 && next < bits.size(); ++slot)
      c[kSlots[slot]] = embed(c[kSlots[slot]], step[slot], bits[next++]);
    auto s = idct2d(c);
    std::uint32_t bw = width / 8;
    std::size_t x0 = 8u * (b % bw), y0 = 8u * (b / bw);
    for (int r = 0; r < 8; ++r)
      for (int col = 0; col < 8; ++col)
        y[(y0 + r) * width + x0 + col] = std::clamp(s[8 * r + col] + 128.0f, 0.0f, 255.0f);
  }

  Bytes out(carrier.begin(), carrier.end());
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  auto clamp_byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
  for (std::size_t k = 0; k < pixels; ++k) {
    float r = out[3 * k], g = out[3 * k + 1], bl = out[3 * k + 2];
    float cur = (0.299f * r + 0.587f * g) + 0.114f * bl;
    float ng = (y[k] - cur) / 0.587f + g;
    std::uint8_t g2 = clamp_byte(ng);
    float e = (ng - static_cast<float>(g2)) * 0.587f;
    out[3 * k + 1] = g2;
    if (std::fabs(e) > 0.25f) {
      out[3 * k] = clamp_byte(r + e * 0.7239714f / 0.299f);
      out[3 * k + 2] = clamp_byte(bl + e * 0.27602905f / 0.114f);
    }
  }
  return out;
}

std::optional<Bytes> dq_decode(std::string_view carrier, std::uint32_t width, std::uint32_t height,
                               std::uint64_t key, std::uint8_t quality) {
  if (!carrier_fits(carrier, width, height)) return std::nullopt;
  std::uint32_t blocks = (width / 8) * (height / 8);
  auto order = dq_order(blocks, key);
  auto y = luma_plane(carrier, width, height);
  Steps st = steps_of(quality);
  const std::array<float, 4> step{st.a, st.a, st.b, st.c};
  Bytes bits;
  bits.reserve(static_cast<std::size_t>(blocks) * 4);
  for (std::uint32_t b : order) {
    auto c = dq_dct2d(block_samples(y, width, b));
    for (int slot = 0; slot < 4; ++slot)
      bits.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(level_of(c[kSlots[slot]], step[slot])) & 1u));
  }
  if (bits.size() < 98) return std::nullopt;
  auto head = dq_ham_decode(bits, 98, 7);
  if (!head || (*head)[0] != 0x53 || (*head)[1] != 0x47 || (*head)[2] != 2) return std::nullopt;
  std::size_t len = static_cast<std::size_t>((*head)[5]) << 8 | (*head)[6];
  if (14 * (len + 7) > bits.size()) return std::nullopt;
  auto frame = dq_ham_decode(bits, 14 * (len + 7), len + 7);
  if (!frame) return std::nullopt;
  return dq_parse_framed(*frame);
}

std::optional<Bytes> generate_carrier(std::uint32_t width, std::uint32_t height, std::uint64_t key) {
  if (static_cast<std::uint64_t>(width) * height > kMaxPixels) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(width) * height * 3;
  Bytes out(n);
  std::uint64_t x = key ^ kOrderSeed;
  if (x == 0) x = kOrderSeed;
  for (auto& b : out) {
    x = xorshift(x);
    b = static_cast<std::uint8_t>(104 + x % 49);
  }
  return out;
}

std::optional<Bytes> dq_encode_default(std::string_view payload) {
  static std::once_flag once;
  static Bytes carrier;
  std::call_once(once, [] { carrier = *generate_carrier(kDefaultSide, kDefaultSide, kDefaultKey); });
  return dq_encode(payload, std::string_view(reinterpret_cast<const char*>(carrier.data()), carrier.size()),
                   kDefaultSide, kDefaultSide, kDefaultKey, kDefaultQuality);
}

namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Inflates exactly want bytes of a zlib stream, or none when the stream is
// corrupt or ends first. Stops reading the stream once want bytes are out.
std::optional<std::string> inflate_exact(const std::string& in, std::size_t want) {
  std::string out(want, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  std::size_t in_left = in.size(), out_left = want;
  int rc = Z_OK;
  while (out_left > 0) {
    // zlib's counters are 32-bit; feed and drain in pieces.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
    uInt ai = z.avail_in, ao = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    in_left -= ai - z.avail_in;
    out_left -= ao - z.avail_out;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (rc == Z_BUF_ERROR && in_left == 0) break;  // the stream is cut
  }
  inflateEnd(&z);
  if (out_left != 0) return std::nullopt;
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decode_payload(std::string_view file) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (file.size() < 20 || file.substr(0, 8) != kSig) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  bool header = false;
  std::string idat;
  std::size_t off = 8;
  while (off + 8 <= file.size()) {
    std::uint64_t n = be32(file, off);
    std::string_view type = file.substr(off + 4, 4);
    if (off + 8 + n > file.size()) return std::nullopt;
    std::string_view data = file.substr(off + 8, n);
    if (type == "IHDR") {
      if (n < 8) return std::nullopt;
      width = be32(data, 0);
      height = be32(data, 4);
      header = true;
    } else if (type == "IDAT") {
      idat.append(data);
    } else if (type == "IEND") {
      break;
    }
    if (off + n + 24 > file.size()) break;
    off += 12 + n;
  }
  if (!header || width == 0 || idat.empty()) return std::nullopt;
  std::uint64_t row = 3ull * width + 1;  // width < 2^32: no wrap
  if (height > kMaxInflated / row) return std::nullopt;
  std::size_t want = static_cast<std::size_t>(row * height);
  if (want == 0) return std::nullopt;
  auto raw = inflate_exact(idat, want);
  if (!raw) return std::nullopt;

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(3ull * width * height / 8));
  unsigned acc = 0, count = 0;
  for (std::uint64_t r = 0; r < height; ++r) {
    std::size_t at = static_cast<std::size_t>(r * row);
    if ((*raw)[at] != 0) return std::nullopt;
    for (std::size_t i = 1; i < row; ++i) {
      acc = acc << 1 | (static_cast<unsigned char>((*raw)[at + i]) & 1u);
      if (++count == 8) {
        bytes.push_back(static_cast<char>(acc));
        acc = count = 0;
      }
    }
  }
  if (bytes.empty()) return std::nullopt;
  std::size_t open = bytes.find('{');
  if (open == std::string::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = open; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) {
        std::string obj = bytes.substr(open, i - open + 1);
        if (!qy::text::is_valid_utf8(obj)) return std::nullopt;
        return obj;
      }
      --depth;
    }
  }
  return std::nullopt;
}

std::string b64_encode(std::string_view bytes) {
  return qy::mf::base_encode(qy::mf::Base::base64pad, qy::mf::as_bytes(bytes));
}

std::string short_form(std::string_view text) {
  if (qy::text::char_count(text) <= 12) return std::string(text);
  return std::string(qy::text::cut_chars(text, 12)) + "...";
}

namespace {

template <class T>
T param_number(const Params& params, const std::string& name, T fallback) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  return qy::text::parse_unsigned<T>(it->second).value_or(fallback);
}

}  // namespace

std::uint32_t ex_u32(const Params& params, const std::string& name) {
  return param_number<std::uint32_t>(params, name, kDefaultSide);
}
std::uint8_t ex_u8(const Params& params) { return param_number<std::uint8_t>(params, "quality", kDefaultQuality); }
std::uint64_t ex_u64(const Params& params) { return param_number<std::uint64_t>(params, "key", kDefaultKey); }

}  // namespace quillory::plugins::hidvell
