#include "lib/qr/qr.hpp"

#include <cerrno>
#include <memory>

#include <qrencode.h>

#include "lib/text/text.hpp"

namespace qy::qr {

namespace {

constexpr std::size_t kMostData = 7089;

QRecLevel level_of(std::string_view ec) {
  if (ec == "L") return QR_ECLEVEL_L;
  if (ec == "Q") return QR_ECLEVEL_Q;
  if (ec == "H") return QR_ECLEVEL_H;
  return QR_ECLEVEL_M;
}

struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

std::string encoder_error(int err) {
  if (err == ERANGE) return "data too long";
  return qy::text::os_error_text(err);
}

}  // namespace

std::expected<Symbol, std::string> encode_symbol(std::string_view data, std::string_view ec) {
  // The most any version holds (numeric mode, level L); longer data is
  // never handed to the encoder.
  if (data.size() > kMostData) return std::unexpected(encoder_error(ERANGE));
  std::string text(data);
  QRecLevel level = level_of(ec);
  errno = 0;
  QrPtr mixed(QRcode_encodeString(text.c_str(), 0, level, QR_MODE_8, 1));
  int mixed_err = errno;
  errno = 0;
  QrPtr bytes(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                level));
  int bytes_err = errno;
  // A frame with a NUL byte cannot go through the string form; the data
  // form carries it.
  if (text.find('\0') != std::string::npos) mixed.reset();
  QRcode* pick = nullptr;
  if (mixed && bytes) pick = bytes->version < mixed->version ? bytes.get() : mixed.get();
  else if (mixed) pick = mixed.get();
  else if (bytes) pick = bytes.get();
  if (!pick) return std::unexpected(encoder_error(bytes_err ? bytes_err : mixed_err ? mixed_err : ERANGE));
  Symbol s;
  s.version = pick->version;
  s.width = pick->width;
  std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.width);
  s.modules.resize(n);
  for (std::size_t k = 0; k < n; ++k) s.modules[k] = (pick->data[k] & 1) != 0;
  return s;
}

}  // namespace qy::qr
