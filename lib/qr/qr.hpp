// One QR symbol (ISO/IEC 18004, Model 2, versions 1 to 40) for a text or
// any bytes, through libqrencode: the smallest version the encoder finds
// for the level, as a grid of modules. The server's QR frame codec and the
// chain worker's SVG symbols both draw from it.
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qy::qr {

// One QR symbol: width in modules (17 + 4 × version, quiet zone not
// included) and the modules row by row, left to right (true = dark).
struct Symbol {
  int version = 0;
  int width = 0;
  std::vector<bool> modules;
};

// Encodes data at the error-correction level "L", "M", "Q" or "H" (anything
// else is "M"), keeping the smaller of the encoder's own mode split
// (numeric, alphanumeric, byte) and plain 8-bit mode. Data holding a NUL
// byte goes through 8-bit mode only. The error text is the encoder's:
// "data too long" when no version holds the data.
std::expected<Symbol, std::string> encode_symbol(std::string_view data, std::string_view ec);

}  // namespace qy::qr
