/*
 * Turns an invitation secret into a room key and uses that key to seal text into blobs and to open
 * them. Both directions share one layout: the magic in bytes 0 to 3, the nonce in bytes 4 to 15,
 * then the ciphertext with its tag at the end. Failures come back as short texts in the expected.
 */
#include "server/rooms/seal.hpp"

#include <string.h>

#include <cstring>

#include "lib/crypto/crypto.hpp"
#include "server/core/settings.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"

namespace quillory::room_control {

RoomKey::~RoomKey() { explicit_bzero(bytes.data(), bytes.size()); }

RoomKey derive_key(const std::vector<std::uint8_t>& secret) {
  qy::crypto::Sha256 h;
  h.update(core::kRoomKeyLabel);
  h.update(qy::crypto::ByteView(std::span<const std::uint8_t>(secret)));
  auto d = h.finish();
  RoomKey key;
  std::memcpy(key.bytes.data(), d.data(), key.bytes.size());
  // The digest is the key itself, so this second copy is wiped too.
  explicit_bzero(d.data(), d.size());
  return key;
}

// A nonce must not repeat under one key, so each call draws its own. A 5-byte text gives 21 bytes
// of ciphertext and tag, and a 37-byte blob.
std::expected<std::string, std::string> seal(const RoomKey& key, std::string_view plaintext) {
  auto nonce = room_yeb::urandom_bytes(12);
  if (!nonce) return std::unexpected(nonce.error());
  if (plaintext.size() >= kAeadLimit) return std::unexpected("encryption failed");
  auto ct = qy::crypto::chacha20_poly1305_seal(std::span<const std::uint8_t>(key.bytes), *nonce, plaintext);
  if (!ct || ct->size() != plaintext.size() + 16) return std::unexpected("encryption failed");
  std::string blob;
  blob.resize(plaintext.size() + kBlobOverhead);
  std::memcpy(blob.data(), kBlobMagic.data(), 4);
  std::memcpy(blob.data() + 4, nonce->data(), 12);
  if (!ct->empty()) std::memcpy(blob.data() + 16, ct->data(), ct->size());
  return blob;
}

std::expected<std::string, std::string> open_blob(const RoomKey& key, std::string_view blob) {
  // Checking the size first keeps the subtraction and the substr calls below in range.
  if (blob.size() < kBlobOverhead || blob.substr(0, 4) != kBlobMagic)
    return std::unexpected("not a room paste ciphertext");
  if (blob.size() - 16 >= kAeadLimit) return std::unexpected("encryption failed");
  auto pt = qy::crypto::chacha20_poly1305_open(std::span<const std::uint8_t>(key.bytes), blob.substr(4, 12),
                                               blob.substr(16));
  if (!pt) return std::unexpected("decryption failed: wrong room key or changed ciphertext");
  std::string out(pt->begin(), pt->end());
  // An empty plaintext has no buffer, and explicit_bzero wants one.
  if (!pt->empty()) explicit_bzero(pt->data(), pt->size());
  return out;
}

std::string sha256_hex(std::string_view bytes) { return qy::crypto::sha256_hex(bytes); }

}  // namespace quillory::room_control
