// One chunk text as one QR symbol, drawn as a self-contained SVG with up to
// two text lines under it, and the four error-correction levels with their
// byte-mode capacities at version 40. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/qr/qr.hpp"

namespace qy::json {
template <class T>
class Record;
}

namespace catenox::qr {

struct Level {
  std::string_view name;
  std::size_t capacity;  // bytes one version-40 symbol holds in byte mode
};
inline constexpr std::array<Level, 4> kLevels{{{"L", 2953}, {"M", 2331}, {"Q", 1663}, {"H", 1273}}};

// One rendered symbol.
struct Qr {
  std::uint64_t version = 0;  // 1..40
  std::uint64_t modules = 0;  // width in modules, quiet zone not included
  std::string ec;
  std::uint64_t bytes = 0;    // byte length of the encoded text
  std::string svg;
};
const qy::json::Record<Qr>& qr_record();

// The fit message when text is longer than the level's capacity; none when
// it fits. level is 0..3.
std::optional<std::string> fit_error(std::string_view text, int level);

// Draws an encoded symbol: quiet zone 4, one path of dark runs, the title
// and caption lines (escaped) when not empty.
std::string draw(const qy::qr::Symbol& symbol, std::string_view title, std::string_view caption);

// Fit check, encoding, drawing. Errors: the fit message, or "qrcode: "
// and the encoder's reason.
std::expected<Qr, std::string> render(std::string_view text, int level, std::string_view title,
                                      std::string_view caption);

// "&", "<", ">" and the double quote as entities, in that order.
std::string esc(std::string_view s);

}  // namespace catenox::qr
