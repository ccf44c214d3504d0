// WAV files of the pad module: 16-bit mono PCM written from tones and
// silences, and any common PCM WAV (8, 16, 24 or 32 bits, integer or float,
// any channel count) read back as the samples of its first channel.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

class WavWriter {
 public:
  explicit WavWriter(u32 rate);
  u32 rate() const { return rate_; }
  // Samples the writer would hold after adding seconds more.
  size_t samples_after(double seconds) const;
  // Tones of one or two frequencies (f2 = 0 for one), with 4 ms ramps
  // unless ramp is false; the phase runs on from the tone before.
  void tone(double f1, double f2, double seconds, double amplitude, bool ramp = true);
  void set_phase(double radians) { phase1_ = phase2_ = radians; }
  void silence(double seconds);
  // 16-bit little-endian PCM samples added as they are.
  void pcm16(Str raw);
  void sample(double v);
  size_t byte_size() const { return 44 + data_.size(); }
  // The whole file.
  Buf finish();

 private:
  u32 rate_;
  Buf data_;
  double phase1_ = 0, phase2_ = 0;
};

struct Samples {
  Vec<float> v;  // -1 .. 1
  u32 rate = 0;
};

// Reads a WAV file; false with message on anything it cannot read.
bool read_wav(Str file, Samples& out, Buf& message);

// Energy of frequency f in v[from, from + len) (Goertzel).
double tone_power(const Samples& s, size_t from, size_t len, double f);

inline constexpr double kPi = 3.14159265358979323846;

}  // namespace vunst
