// The operations of the pad module: what the page asks of a Pad (text and
// sound codecs, the hidden-image codec, the local store and blocks) and of
// a TripleStore (triples, N-Triples, RDFa, CBOR, split and join, FRACTRAN).
// Each gives a Result: a value (text or bytes), nothing, or an error
// message. wasm/exports.cpp turns them into the module's exported calls;
// the unit tests call them natively.
//
// Not thread-safe: the browser calls the module from one thread; a store
// is used by one caller at a time.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

// Identifiers and digests of text.
Result op_cid(Str text);
Result op_sha256(Str text);

// Morse: letters, digits and punctuation, a space between letters and " / "
// between words; a character without a code is sent as "?". Decoding gives
// upper case.
Result to_morse(Str text);
Result from_morse(Str code);
Result to_morse_wav(Str text, i32 wpm);

// DTMF on a phone keypad: letters dial their keypad digit, digits, "*" and
// "#" dial themselves, white space pauses.
Result to_dtmf_freqs(Str text);
Result to_bbs_wav(Str text, i32 tone_ms);

// Data URLs and Base64 of UTF-8 text; decoding gives nothing for input that
// is not one, or whose bytes are not UTF-8.
Result to_data_url(Str text, Str mime);
Result from_data_url(Str url);
Result to_base64(Str text);
Result from_base64(Str text);

// Text hidden in the luminance of 8x8 blocks (four mid-band DCT
// coefficients, quantisation parity, Hamming(7,4), a length and CRC-16
// header of four bytes). Pixels are RGBA, width * height * 4 bytes.
u32 stego_capacity(u32 width, u32 height);
Result stego_encode(Str text, Str rgba, u32 width, u32 height);
Result stego_decode(Str rgba, u32 width, u32 height);

// Kansas City Standard tape: 300 baud, 1200 Hz for 0 and 2400 Hz for 1,
// one start and two stop bits. Decoding gives the bytes read, nothing when
// no byte was found.
Result to_tape_wav(Str text);
Result from_tape_wav(Str wav);

// Numbers station: each byte as three decimal digits, in groups of five
// padded with 9; tones of 500 + 100 * digit Hz; speech from digit samples
// (16-bit little-endian PCM at 8000 Hz, up to 1 MiB each).
Result to_number_groups(Str text);
Result from_number_groups(Str groups);
Result to_numbers_wav(Str text);
Result from_numbers_wav(Str wav);
Result to_numbers_speech_wav(Str text);
Result load_digit_pcm(i32 digit, Str pcm);
inline constexpr u32 kVoiceRate = 8000;

// The local store: texts by their identifier, and blocks with metadata.
class LocalStore {
 public:
  Result store_paste(Str text);
  Result load_paste(Str id) const;
  Result list_pastes() const;
  // created_ms: the block's creation time, milliseconds since 1970.
  Result put(Str data, Str mime, Str encoding, Str source, double created_ms);
  Result list() const;
  Result meta(Str id) const;
  Result get(Str id) const;
  u64 size() const { return total_; }
  Result export_tar() const;

 private:
  struct Paste {
    Buf id, text;
  };
  struct Block {
    Buf id, data, mime, encoding, source;
    i64 created_ms = 0;
  };
  const Block* find(Str id) const;
  void write_meta(Buf& out, const Block& b) const;
  Vec<Paste> pastes_;
  Vec<Block> blocks_;
  u64 total_ = 0;
};

class TripleStore {
 public:
  TripleStore();
  ~TripleStore();
  TripleStore(const TripleStore&) = delete;
  TripleStore& operator=(const TripleStore&) = delete;

  Result add(Str s, Str p, Str o);
  Result query(Str s, Str p, Str o) const;
  Result list() const { return query(Str(), Str(), Str()); }
  Result to_ntriples() const;
  Result from_ntriples(Str text);
  Result to_rdfa() const;
  Result to_cbor() const;
  Result from_cbor(Str bytes);
  Result split(i32 chunk_size) const;
  Result join(Str chunks_json);
  Result fractran_load(Str program, Str state);
  Result fractran_run(i32 max_steps);
  Result fractran_step(Str state) const;
  void clear();
  size_t count() const;

  struct Impl;

 private:
  Impl* impl_;
};

// "2025-01-31T12:34:56Z" for a time in milliseconds since 1970.
void append_iso_time(Buf& out, i64 ms);

}  // namespace vunst
