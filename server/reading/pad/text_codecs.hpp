// Pieces of the text codecs that the sound encoders share: the Morse walk
// and the DTMF keypad.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

enum class MorseEvent { letter, letter_gap, word_gap };
// Calls on for every letter (with its code) and every gap of text.
void morse_walk(Str text, void (*on)(void*, MorseEvent, const char*), void* ctx);

// The keypad key a character dials; false for none.
bool dtmf_key(u8 c, char& key);
void dtmf_freqs(char key, int& low, int& high);

}  // namespace vunst
