// A small formant voice that says the ten digits, for the pad's numbers
// station: each digit as 16-bit little-endian PCM, mono, 8000 Hz. Built
// into the program at build time by pad_voice (main.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace quillory::pad_voice {

inline constexpr int kRate = 8000;

// The samples of one spoken digit, 0 to 9.
std::vector<std::int16_t> say_digit(int digit);

}  // namespace quillory::pad_voice
