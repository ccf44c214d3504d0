// Sound encoders and decoders of the pad: Morse and DTMF tones, the Kansas
// City Standard tape, numbers-station tones and speech.
#include <math.h>

#include "server/reading/pad/audio.hpp"
#include "server/reading/pad/pad.hpp"
#include "server/reading/pad/text_codecs.hpp"

namespace vunst {

namespace {

constexpr u32 kToneRate = 8000;
constexpr double kMorseHz = 700;
constexpr u32 kTapeRate = 9600;
constexpr double kTapeBaud = 300;

bool too_long(size_t samples) { return 44 + samples * 2 > kMaxOutput; }

Result wav_too_large() { return Result::fail("WAV would be larger than 16 MiB"); }

// Counts the Morse units (dits) of text, gaps included.
struct MorseUnits {
  double units = 0;
};

}  // namespace

Result to_morse_wav(Str text, i32 wpm) {
  if (wpm < 1 || wpm > 100) return Result::fail("words per minute must be between 1 and 100");
  const double dit = 1.2 / wpm;
  MorseUnits count;
  morse_walk(
      text,
      [](void* ctx, MorseEvent e, const char* code) {
        double& u = static_cast<MorseUnits*>(ctx)->units;
        if (e == MorseEvent::letter_gap) u += 3;
        else if (e == MorseEvent::word_gap) u += 7;
        else
          for (size_t i = 0; code[i]; ++i) u += (code[i] == '-' ? 3 : 1) + (code[i + 1] ? 1 : 0);
      },
      &count);
  const double seconds = count.units * dit + 0.2;
  if (too_long(static_cast<size_t>(seconds * kToneRate) + 16)) return wav_too_large();
  struct Ctx {
    WavWriter wav{kToneRate};
    double dit;
  } ctx{WavWriter(kToneRate), dit};
  ctx.wav.silence(0.1);
  morse_walk(
      text,
      [](void* p, MorseEvent e, const char* code) {
        Ctx& c = *static_cast<Ctx*>(p);
        if (e == MorseEvent::letter_gap) return c.wav.silence(3 * c.dit);
        if (e == MorseEvent::word_gap) return c.wav.silence(7 * c.dit);
        for (size_t i = 0; code[i]; ++i) {
          c.wav.tone(kMorseHz, 0, (code[i] == '-' ? 3 : 1) * c.dit, 0.6);
          if (code[i + 1]) c.wav.silence(c.dit);
        }
      },
      &ctx);
  ctx.wav.silence(0.1);
  return Result::value(ctx.wav.finish());
}

Result to_bbs_wav(Str text, i32 tone_ms) {
  if (tone_ms < 10 || tone_ms > 2000) return Result::fail("tone length must be between 10 and 2000 ms");
  const double t = tone_ms / 1000.0;
  if (too_long(static_cast<size_t>((text.n * 2 * t + 0.2) * kToneRate) + 16)) return wav_too_large();
  WavWriter wav(kToneRate);
  wav.silence(0.1);
  for (size_t i = 0; i < text.n; ++i) {
    char key;
    if (dtmf_key(text[i], key)) {
      int low, high;
      dtmf_freqs(key, low, high);
      wav.tone(low, high, t, 0.7);
      wav.silence(t);
    } else if (is_ascii_space(text[i])) {
      wav.silence(2 * t);
    }
  }
  wav.silence(0.1);
  return Result::value(wav.finish());
}

// The tape: a second of carrier (mark), then each byte as a start bit (0),
// eight data bits from the lowest, two stop bits (1); a short mark at the
// end. Continuous phase; a bit is a whole number of cycles of either tone.
Result to_tape_wav(Str text) {
  const double bit = 1 / kTapeBaud;
  if (too_long(static_cast<size_t>((1.2 + text.n * 11 * bit) * kTapeRate) + 16)) return wav_too_large();
  WavWriter wav(kTapeRate);
  // Start between samples so that no sample sits on a zero crossing.
  auto mark = [&](double seconds) { wav.tone(2400, 0, seconds, 0.8, false); };
  wav.set_phase(kPi / 8);
  mark(1.0);
  for (size_t i = 0; i < text.n; ++i) {
    u32 frame = (u32(text[i]) << 1) | (3u << 9);  // start 0, data, stop 1 1
    for (int b = 0; b < 11; ++b) wav.tone((frame >> b) & 1 ? 2400 : 1200, 0, bit, 0.8, false);
  }
  mark(0.2);
  return Result::value(wav.finish());
}

namespace {

// Zero crossings with hysteresis, counted in windows of one bit: 2400 Hz
// gives 16 a bit, 1200 Hz gives 8.
enum class Level : u8 { none, space, mark };

struct TapeReader {
  const Samples& s;
  Vec<u32> flips;  // prefix count of crossings up to each sample
  double bit;      // samples a bit

  explicit TapeReader(const Samples& in) : s(in), bit(in.rate / kTapeBaud) {
    // A one-pole high-pass takes out any DC offset of a recording.
    float peak = 0, prev_in = 0, prev_out = 0;
    const float a = 0.995f;
    Vec<float> hp;
    hp.reserve(s.v.size());
    for (float x : s.v) {
      float y = a * (prev_out + x - prev_in);
      prev_in = x, prev_out = y;
      hp.push(y);
      if (fabsf(y) > peak) peak = fabsf(y);
    }
    const float h = peak * 0.15f;
    flips.reserve(hp.size() + 1);
    flips.push(0);
    int sign = 0;
    u32 count = 0;
    for (float y : hp) {
      if (y > h && sign <= 0) {
        if (sign < 0) ++count;
        sign = 1;
      } else if (y < -h && sign >= 0) {
        if (sign > 0) ++count;
        sign = -1;
      }
      flips.push(count);
    }
  }
  size_t size() const { return s.v.size(); }
  // The tone around sample position at, over one bit.
  Level level(double at) const {
    double half = bit / 2;
    double a = at - half, b = at + half;
    if (a < 0 || b >= static_cast<double>(size())) return Level::none;
    u32 n = flips[static_cast<size_t>(b)] - flips[static_cast<size_t>(a)];
    double per_bit = n * 1.0;  // crossings in one bit
    if (per_bit < 4) return Level::none;
    return per_bit >= 12 ? Level::mark : Level::space;
  }
};

}  // namespace

Result from_tape_wav(Str wav) {
  if (wav.n > kMaxInput) return Result::fail("WAV is larger than 256 MiB");
  Samples s;
  Buf message;
  if (!read_wav(wav, s, message)) return Result::fail(std::move(message));
  if (s.rate < 4800) return Result::fail("WAV sample rate is below 4800 Hz");
  TapeReader r(s);
  Buf out;
  const double bit = r.bit;
  double pos = bit / 2;
  const double end = static_cast<double>(r.size());
  const double step = bit / 8;
  Level before = Level::none;
  while (pos + 10.5 * bit < end) {
    Level now = r.level(pos);
    if (!(before == Level::mark && now == Level::space)) {
      before = now;
      pos += step;
      continue;
    }
    // pos is near the front of a start bit: its centre is half a bit on.
    double start = pos;
    bool ok = r.level(start + bit / 2) == Level::space;
    u32 byte = 0;
    for (int b = 0; ok && b < 8; ++b) {
      Level l = r.level(start + (1.5 + b) * bit);
      if (l == Level::none) ok = false;
      else if (l == Level::mark) byte |= 1u << b;
    }
    if (ok && r.level(start + 9.5 * bit) == Level::mark) {
      out.push(static_cast<u8>(byte));
      if (out.size() > kMaxOutput) return Result::fail("decoded tape larger than 16 MiB");
      pos = start + 9.5 * bit;
      before = Level::mark;
      continue;
    }
    before = now;
    pos += step;
  }
  if (out.empty()) return Result::nothing();
  return Result::value(std::move(out));
}

namespace {

constexpr double kDigitTone = 0.25, kDigitGap = 0.1, kGroupGap = 0.5;

double digit_hz(int d) { return 500 + 100 * d; }

}  // namespace

Result to_numbers_wav(Str text) {
  Result groups = to_number_groups(text);
  if (!groups.ok()) return groups;
  Str g = groups.out.view();
  if (too_long(static_cast<size_t>((0.6 + g.n * (kDigitTone + kDigitGap + 0.1)) * kToneRate))) return wav_too_large();
  WavWriter wav(kToneRate);
  wav.silence(0.3);
  for (size_t i = 0; i < g.n; ++i) {
    if (g[i] == ' ') {
      wav.silence(kGroupGap);
      continue;
    }
    wav.tone(digit_hz(g[i] - '0'), 0, kDigitTone, 0.7);
    wav.silence(kDigitGap);
  }
  wav.silence(0.3);
  return Result::value(wav.finish());
}

// Finds the tones by their energy, names each by the strongest of the ten
// digit frequencies, and reads the digits as groups.
Result from_numbers_wav(Str file) {
  if (file.n > kMaxInput) return Result::fail("WAV is larger than 256 MiB");
  Samples s;
  Buf message;
  if (!read_wav(file, s, message)) return Result::fail(std::move(message));
  if (s.rate < 4000) return Result::fail("WAV sample rate is below 4000 Hz");
  const size_t frame = s.rate / 100;  // 10 ms
  const size_t frames = s.v.size() / frame;
  Vec<float> rms;
  float peak = 0;
  for (size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (size_t i = 0; i < frame; ++i) e += double(s.v[f * frame + i]) * s.v[f * frame + i];
    float r = static_cast<float>(sqrt(e / frame));
    rms.push(r);
    if (r > peak) peak = r;
  }
  Buf digits;
  const float threshold = peak * 0.25f;
  for (size_t f = 0; f < frames && peak > 0;) {
    if (rms[f] < threshold) {
      ++f;
      continue;
    }
    size_t a = f;
    while (f < frames && rms[f] >= threshold) ++f;
    if (f - a < 6) continue;  // shorter than 60 ms: a click
    size_t from = a * frame + (f - a) * frame / 10, len = (f - a) * frame * 8 / 10;
    int best = 0;
    double best_power = -1;
    for (int d = 0; d < 10; ++d) {
      double p = tone_power(s, from, len, digit_hz(d));
      if (p > best_power) best_power = p, best = d;
    }
    digits.push(static_cast<u8>('0' + best));
  }
  if (digits.empty()) return Result::nothing();
  return from_number_groups(digits.view());
}

namespace {

Buf g_voice[10];

}  // namespace

Result load_digit_pcm(i32 digit, Str pcm) {
  if (digit < 0 || digit > 9) return Result::fail("digit must be 0 to 9");
  if (pcm.n > (1u << 20)) return Result::fail("a digit sample may be 1 MiB at most");
  g_voice[digit] = Buf(Str(pcm.p, pcm.n & ~size_t(1)));
  return Result::nothing();
}

Result to_numbers_speech_wav(Str text) {
  Result groups = to_number_groups(text);
  if (!groups.ok()) return groups;
  Str g = groups.out.view();
  size_t samples = static_cast<size_t>(0.6 * kVoiceRate);
  for (size_t i = 0; i < g.n; ++i) {
    if (g[i] == ' ') {
      samples += static_cast<size_t>(kGroupGap * kVoiceRate);
      continue;
    }
    const Buf& v = g_voice[g[i] - '0'];
    if (v.empty()) {
      Buf m(Str("voice sample for digit "));
      m.push(g[i]);
      m.append(Str(" is not loaded"));
      return Result::fail(std::move(m));
    }
    samples += v.size() / 2 + static_cast<size_t>(0.15 * kVoiceRate);
    if (too_long(samples)) return wav_too_large();
  }
  WavWriter wav(kVoiceRate);
  wav.silence(0.3);
  for (size_t i = 0; i < g.n; ++i) {
    if (g[i] == ' ') {
      wav.silence(kGroupGap);
      continue;
    }
    wav.pcm16(g_voice[g[i] - '0'].view());
    wav.silence(0.15);
  }
  wav.silence(0.3);
  return Result::value(wav.finish());
}

}  // namespace vunst
