// Room keys and sealed blobs. The room key is SHA-256 of a fixed 22-byte
// label followed by the invitation secret; it is derived on each use and
// never stored. A sealed blob is "QVR1", a 12-byte random nonce, the
// ChaCha20-Poly1305 ciphertext and its 16-byte tag (no associated data), so
// it is always 32 bytes longer than its plaintext.
//
// Pure functions (seal reads "/dev/urandom"), safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::room_control {

// The key wipes itself when it goes.
struct RoomKey {
  std::array<std::uint8_t, 32> bytes{};
  RoomKey() = default;
  RoomKey(const RoomKey&) = default;
  RoomKey& operator=(const RoomKey&) = default;
  ~RoomKey();
};

inline constexpr std::string_view kBlobMagic = "QVR1";
inline constexpr std::size_t kBlobOverhead = 32;
// The cipher layer takes int lengths: at or above this nothing is sealed.
inline constexpr std::uint64_t kAeadLimit = std::uint64_t{1} << 31;

RoomKey derive_key(const std::vector<std::uint8_t>& secret);
std::expected<std::string, std::string> seal(const RoomKey& key, std::string_view plaintext);
std::expected<std::string, std::string> open_blob(const RoomKey& key, std::string_view blob);
std::string sha256_hex(std::string_view bytes);

}  // namespace quillory::room_control
