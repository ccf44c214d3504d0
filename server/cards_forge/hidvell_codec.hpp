// The image payload codec: a short payload hidden in the luma of an RGB
// carrier (8x8 DCT blocks, four mid-frequency coefficients per block moved
// to even or odd multiples of a step, blocks visited in a key-shuffled
// order), framed as "SG", version 2, CRC-16, length, with every frame byte
// carried as two Hamming(7,4) codewords. Also the reader of a JSON object
// hidden in the low bits of a PNG's pixel bytes, and the small helpers the
// collection plug-in shares with its brochures.
//
// Pure computation on byte buffers: every function is safe from any thread.
// Failures are an empty optional; the plug-in words them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::plugins::hidvell {

using Bytes = std::vector<std::uint8_t>;

// The key of every encode and decode that keeps the defaults; images made
// with it are readable only by a codec with the same value.
inline constexpr std::uint64_t kDefaultKey = 0x68696476656C6C01ULL;
// Seeds the block order when the key is 0, and the generated carrier
// (XORed with the key). Never 0.
inline constexpr std::uint64_t kOrderSeed = 0x9E3779B97F4A7C15ULL;

inline constexpr std::uint32_t kDefaultSide = 512;
inline constexpr std::uint8_t kDefaultQuality = 90;
// Carriers above this many pixels are refused before anything is allocated
// (a 48 MiB carrier).
inline constexpr std::uint64_t kMaxPixels = 16'777'216;
// The most a hidden-object image may inflate to.
inline constexpr std::size_t kMaxInflated = 64u << 20;

// Frame bytes the image holds: 0 for unusable dimensions.
std::uint64_t frame_capacity(std::uint32_t width, std::uint32_t height);
// True when both sides are multiples of 8, at least 8, and the image has
// at most kMaxPixels pixels.
bool usable_dimensions(std::uint32_t width, std::uint32_t height);

std::optional<Bytes> dq_encode(std::string_view payload, std::string_view carrier, std::uint32_t width,
                               std::uint32_t height, std::uint64_t key, std::uint8_t quality);
std::optional<Bytes> dq_decode(std::string_view carrier, std::uint32_t width, std::uint32_t height,
                               std::uint64_t key, std::uint8_t quality);
// Into the 512x512 carrier generated from the default key, at quality 90.
std::optional<Bytes> dq_encode_default(std::string_view payload);

// width*height*3 bytes, 104 to 152 each, generated from the key; none above
// kMaxPixels.
std::optional<Bytes> generate_carrier(std::uint32_t width, std::uint32_t height, std::uint64_t key);

std::vector<std::uint32_t> dq_order(std::uint32_t count, std::uint64_t key);
std::array<float, 8> dq_dct8(const std::array<float, 8>& x);
std::array<float, 64> dq_dct2d(const std::array<float, 64>& block);
// Stream bits (each 0 or 1), 14 per byte; none when bits run short.
std::optional<Bytes> dq_ham_decode(const Bytes& bits, std::size_t use_bits, std::size_t bytes);
std::uint8_t dq_ham_dec_codeword(const std::array<std::uint8_t, 7>& bits);
std::optional<Bytes> dq_parse_framed(const Bytes& frame);
std::uint16_t crc16(std::string_view data);

// The JSON object text hidden in the low bits of a PNG's unfiltered RGB rows.
std::optional<std::string> decode_payload(std::string_view file);

std::string b64_encode(std::string_view bytes);
// At most 12 characters, then "...".
std::string short_form(std::string_view text);

using Params = std::map<std::string, std::string>;
std::uint32_t ex_u32(const Params& params, const std::string& name);  // default 512
std::uint8_t ex_u8(const Params& params);                             // "quality", default 90
std::uint64_t ex_u64(const Params& params);                           // "key", default kDefaultKey

}  // namespace quillory::plugins::hidvell
