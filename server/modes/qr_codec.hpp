// The QR frame codec: a text payload of up to 16384 characters becomes a
// set of "QR1|set|i/n|crc32|label|chunk" frames, each with its QR symbol
// packed into a bitmap, and scanned frames join back into the verified text.
// Pure functions; safe from any thread. join reads outside input (camera
// scans): it bounds its work by the largest set split can write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/qr/qr.hpp"
#include "server/modes/qr_config.hpp"

namespace quillory::qr_forge {

// The most frames one set can hold: 87384 Base64 characters (16384
// four-byte characters) at one character per frame.
inline constexpr std::uint64_t kMaxFrames = 87384;

struct Chunk {
  std::uint64_t index = 0;
  std::string frame;
  std::uint64_t chars = 0;
  std::uint64_t width = 0;
  std::string bits_b64;
};

struct Split {
  std::string id;
  std::string crc32;
  std::uint64_t total = 0;
  std::uint64_t chunk_size = 0;
  std::string ec;
  std::string label;
  std::uint64_t bytes = 0;
  std::vector<Chunk> chunks;
};

struct Joined {
  bool ok = false;
  std::string id;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::vector<std::uint64_t> missing;
  std::uint64_t bytes = 0;
  std::string crc32;
  std::string text;
  std::optional<std::string> error;
};

// The config is sanitised inside; a label holding "|" or a control
// character is refused (its frames could not be read back).
std::expected<Split, std::string> split(std::string_view text, const Config& config);
Joined join(const std::vector<std::string>& frames);

// A symbol's modules (qy::qr::encode_symbol) in ⌈w²/8⌉ bytes, most
// significant bit first.
std::string pack_modules(const qy::qr::Symbol& s);

// Member order as declared.
std::string split_json(const Split& s);
std::string joined_json(const Joined& j);

// CRC-32 (ISO-HDLC) as 8 lower-case hex digits.
std::string crc32_hex(std::string_view bytes);

}  // namespace quillory::qr_forge
