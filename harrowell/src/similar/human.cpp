/*
 * Divides by 1024 until the value fits a unit or TB is reached, then prints one decimal below 100
 * and none from there up.
 */
#include "harrowell/src/similar/human.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace harrowell::similar {

std::string human(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // TB is the last unit, so larger counts just keep growing in it.
  while (x >= 1024.0 && unit + 1 < kUnits.size()) {
    x /= 1024.0;
    ++unit;
  }
  // fmt rounds exact halves of the binary value to even.
  if (x >= 100.0) return fmt::format("{:.0f} {}", x, kUnits[unit]);
  return fmt::format("{:.1f} {}", x, kUnits[unit]);
}

}  // namespace harrowell::similar
