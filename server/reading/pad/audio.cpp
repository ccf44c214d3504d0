/*
 * Writes and reads WAV audio and measures single frequencies in it. The writer collects 16-bit
 * samples in a byte buffer, with two running phases shared by successive tones, and puts the
 * header in front only when the file is finished. The reader walks the chunks of a file, needs the
 * format before the data, and scales the first channel to floats that the power measurement can
 * take.
 */
#include "server/reading/pad/audio.hpp"

#include <math.h>

namespace vunst {

WavWriter::WavWriter(u32 rate) : rate_(rate) {}

size_t WavWriter::samples_after(double seconds) const {
  // Rounds to the nearest sample exactly as tone and silence do, so the forecast matches what they
  // add: 0.1 s at 8000 Hz is 800 samples.
  return data_.size() / 2 + static_cast<size_t>(seconds * rate_ + 0.5);
}

void WavWriter::sample(double v) {
  // Clamping comes first so that the scaled value fits 16 bits: 1 gives 32767 and -1 gives -32767.
  if (v > 1) v = 1;
  if (v < -1) v = -1;
  i32 s = static_cast<i32>(lround(v * 32767.0));
  data_.u16le(static_cast<u32>(s) & 0xffff);
}

void WavWriter::tone(double f1, double f2, double seconds, double amplitude, bool with_ramp) {
  size_t n = static_cast<size_t>(seconds * rate_ + 0.5);
  size_t ramp = with_ramp ? static_cast<size_t>(0.004 * rate_) : 0;
  // Keeps the two ramps from overlapping: at 8000 Hz a ramp is 32 samples, but a tone of 50
  // samples gets 25 on each side. With a ramp of 0 neither branch below is taken, so nothing
  // divides by zero.
  if (ramp * 2 > n) ramp = n / 2;
  data_.reserve(data_.size() + n * 2);
  const double d1 = 2 * kPi * f1 / rate_, d2 = 2 * kPi * f2 / rate_;
  for (size_t i = 0; i < n; ++i) {
    double env = 1;
    if (i < ramp) env = 0.5 - 0.5 * cos(kPi * i / ramp);
    else if (i >= n - ramp) env = 0.5 - 0.5 * cos(kPi * (n - 1 - i) / ramp);
    double v = sin(phase1_);
    // The mean of two sines stays within -1 to 1, so a second frequency does not cause clipping.
    if (f2 > 0) v = 0.5 * (v + sin(phase2_));
    sample(amplitude * env * v);
    phase1_ += d1;
    phase2_ += d2;
    // Wrapping keeps the phase small over long output without changing the sine.
    if (phase1_ > 2 * kPi) phase1_ -= 2 * kPi;
    if (phase2_ > 2 * kPi) phase2_ -= 2 * kPi;
  }
}

void WavWriter::silence(double seconds) {
  size_t n = static_cast<size_t>(seconds * rate_ + 0.5);
  data_.resize(data_.size() + n * 2, 0);
  // The next tone starts again at phase zero, where the sine begins without a jump.
  phase1_ = phase2_ = 0;
}

// An odd last byte is dropped, 5 bytes becoming 4, so that later samples stay aligned.
void WavWriter::pcm16(Str raw) { data_.append(raw.p, raw.n & ~size_t(1)); }

Buf WavWriter::finish() {
  Buf out;
  out.reserve(44 + data_.size());
  out.append(Str("RIFF"));
  // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44.
  out.u32le(static_cast<u32>(36 + data_.size()));
  out.append(Str("WAVEfmt "));
  out.u32le(16);
  out.u16le(1);            // PCM
  out.u16le(1);            // mono
  out.u32le(rate_);
  out.u32le(rate_ * 2);    // bytes a second
  out.u16le(2);            // block align
  out.u16le(16);           // bits
  out.append(Str("data"));
  out.u32le(static_cast<u32>(data_.size()));
  out.append(data_);
  return out;
}

namespace {

u32 le32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
u32 le16(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8); }

}  // namespace

bool read_wav(Str file, Samples& out, Buf& message) {
  auto fail = [&](Str m) {
    message.clear();
    message.append(m);
    return false;
  };
  if (file.n < 12 || !file.starts_with(Str("RIFF")) || !file.sub(8).starts_with(Str("WAVE")))
    return fail("not a WAV file");
  const u8* p = file.bytes();
  size_t pos = 12;
  u32 format = 0, channels = 0, rate = 0, bits = 0;
  bool have_fmt = false;
  while (pos + 8 <= file.n) {
    u32 size = le32(p + pos + 4);
    size_t body = pos + 8;
    // Cannot wrap below zero, because the loop condition guarantees the 8 header bytes.
    size_t avail = file.n - body;
    if (Str(p + pos, 4) == Str("fmt ")) {
      if (size < 16 || avail < 16) return fail("WAV format chunk too short");
      format = le16(p + body);
      channels = le16(p + body + 2);
      rate = le32(p + body + 4);
      bits = le16(p + body + 14);
      // The extensible format keeps the real format tag in the first two bytes of its subformat
      // field, at offset 24.
      if (format == 0xFFFE && size >= 26 && avail >= 26) format = le16(p + body + 24);
      have_fmt = true;
    } else if (Str(p + pos, 4) == Str("data")) {
      if (!have_fmt) return fail("WAV data before its format");
      if (format != 1 && format != 3) return fail("WAV is not PCM");
      if (channels == 0 || rate == 0 || rate > 1000000) return fail("WAV format is not readable");
      if (!((format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) || (format == 3 && bits == 32)))
        return fail("WAV sample size is not readable");
      size_t len = size < avail ? size : avail;  // a cut file keeps what it has
      size_t frame = channels * (bits / 8);
      size_t frames = len / frame;
      // Measured on the decoded floats and checked before the reserve, so a large file is refused
      // before memory is taken.
      if (frames * sizeof(float) > kMaxInput) return fail("WAV is larger than 256 MiB");
      out.rate = rate;
      out.v.reserve(frames);
      for (size_t i = 0; i < frames; ++i) {
        const u8* s = p + body + i * frame;
        float v;
        if (format == 3) {
          u32 w = le32(s);
          memcpy(&v, &w, 4);
          // Only NaN differs from itself; it becomes silence.
          if (!(v == v)) v = 0;
        } else if (bits == 8) {
          // 8-bit samples are unsigned around 128: 0 gives -1 and 128 gives 0.
          v = (static_cast<int>(s[0]) - 128) / 128.0f;
        } else if (bits == 16) {
          v = static_cast<i16>(le16(s)) / 32768.0f;
        } else if (bits == 24) {
          // The three bytes go to the top of the word so that the shift back extends the sign: ff
          // ff ff becomes -1.
          i32 w = static_cast<i32>((u32(s[0]) << 8) | (u32(s[1]) << 16) | (u32(s[2]) << 24)) >> 8;
          v = w / 8388608.0f;
        } else {
          v = static_cast<i32>(le32(s)) / 2147483648.0f;
        }
        out.v.push(v);
      }
      return true;
    }
    // Chunks are padded to an even length: a body at 20 with size 5 puts the next chunk at 26.
    size_t next = body + size + (size & 1);
    // The first test catches a sum that wrapped where size_t has 32 bits, which could otherwise
    // loop forever.
    if (next <= pos || next > file.n) break;
    pos = next;
  }
  return fail("WAV has no data");
}

double tone_power(const Samples& s, size_t from, size_t len, double f) {
  double k = 2 * cos(2 * kPi * f / s.rate);
  double a = 0, b = 0;
  // A range running past the end is cut at the last sample. The result is not divided by the
  // length, so compare only ranges of equal length.
  for (size_t i = from; i < from + len && i < s.v.size(); ++i) {
    double c = s.v[i] + k * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - k * a * b;
}

}  // namespace vunst
