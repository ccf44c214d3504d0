// Small PNGs for the tests: a JSON object (or any text) hidden in the low
// bits of unfiltered RGB rows, compressed with zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillory::testing {

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

inline void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A PNG of the given header size whose one IDAT is raw compressed as is.
inline std::string png_of(std::uint32_t width, std::uint32_t height, const std::string& raw) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(out, "IHDR", ihdr);
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) !=
      Z_OK)
    throw std::runtime_error("compress failed");
  z.resize(size);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", "");
  return out;
}

// Rows of filter byte `filter` and 3*width samples whose low bits spell text,
// most significant bit first; samples past the text carry 0 bits.
inline std::string hidden_rows(std::string_view text, std::uint32_t width, std::uint32_t height,
                               unsigned char filter = 0) {
  std::string raw;
  std::size_t bit = 0, total = text.size() * 8;
  for (std::uint32_t r = 0; r < height; ++r) {
    raw.push_back(static_cast<char>(filter));
    for (std::uint32_t i = 0; i < 3 * width; ++i, ++bit) {
      unsigned b = bit < total ? (static_cast<unsigned char>(text[bit / 8]) >> (7 - bit % 8)) & 1u : 0u;
      raw.push_back(static_cast<char>(0x80 | b));
    }
  }
  return raw;
}

inline std::string hidden_png(std::string_view text, std::uint32_t width, std::uint32_t height,
                              unsigned char first_filter = 0) {
  std::string raw = hidden_rows(text, width, height);
  raw[0] = static_cast<char>(first_filter);
  return png_of(width, height, raw);
}

}  // namespace quillory::testing
