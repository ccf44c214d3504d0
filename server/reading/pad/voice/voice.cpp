// Cascade formant synthesis: a glottal pulse train (and noise for the
// fricatives and bursts) through three resonators whose frequencies glide
// between the targets of each sound of the word.
#include "server/reading/pad/voice/voice.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace quillory::pad_voice {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One sound: its length, formant targets, voicing and noise.
struct Sound {
  double ms;
  double f1, f2, f3;
  double voice;     // amplitude of the voiced source
  double noise;     // amplitude of the noise source
  double noise_hz;  // centre of the noise band
};

// Vowels (formants after the classic male averages) and consonants.
constexpr Sound IY{140, 280, 2250, 2900, 1, 0, 0}, IH{110, 400, 1900, 2550, 1, 0, 0},
    EH{120, 530, 1800, 2500, 1, 0, 0}, AH{130, 640, 1200, 2400, 1, 0, 0}, AA{120, 730, 1100, 2450, 1, 0, 0},
    AO{150, 570, 850, 2400, 1, 0, 0}, UW{180, 310, 870, 2250, 1, 0, 0}, OW{170, 450, 850, 2350, 1, 0, 0},
    OW2{90, 350, 750, 2300, 0.8, 0, 0}, AY2{110, 330, 2100, 2700, 0.8, 0, 0}, EY{130, 470, 1950, 2550, 1, 0, 0},
    EY2{90, 320, 2200, 2700, 0.8, 0, 0}, AX{60, 500, 1400, 2450, 0.8, 0, 0}, R{80, 450, 1200, 1650, 0.8, 0, 0},
    W{70, 300, 650, 2200, 0.7, 0, 0}, N{80, 260, 1600, 2600, 0.45, 0, 0}, NEND{110, 260, 1500, 2600, 0.35, 0, 0},
    Z{90, 300, 1700, 2600, 0.35, 0.35, 3400}, S{130, 300, 1700, 2600, 0, 0.5, 3500},
    F{110, 300, 1300, 2400, 0, 0.25, 2600}, TH{100, 300, 1500, 2500, 0, 0.22, 2800},
    V{70, 300, 1200, 2400, 0.35, 0.18, 2400}, CLOSURE{50, 300, 1700, 2600, 0, 0, 0},
    TBURST{35, 300, 1800, 2700, 0, 0.6, 3300}, KBURST{40, 300, 1900, 2600, 0, 0.55, 2000},
    HUSH{30, 300, 1500, 2500, 0, 0, 0};

const std::vector<std::vector<Sound>>& words() {
  static const std::vector<std::vector<Sound>> w = {
      {HUSH, Z, IH, R, OW, OW2, HUSH},                      // zero
      {HUSH, W, AH, AH, N, NEND, HUSH},                     // one
      {HUSH, CLOSURE, TBURST, UW, UW, HUSH},                // two
      {HUSH, TH, R, IY, IY, HUSH},                          // three
      {HUSH, F, AO, AO, R, HUSH},                           // four
      {HUSH, F, AA, AY2, V, HUSH},                          // five
      {HUSH, S, IH, CLOSURE, KBURST, S, HUSH},              // six
      {HUSH, S, EH, V, AX, N, NEND, HUSH},                  // seven
      {HUSH, EY, EY2, CLOSURE, TBURST, HUSH},               // eight
      {HUSH, N, AA, AY2, N, NEND, HUSH},                    // nine
  };
  return w;
}

// A two-pole resonator (unit gain at DC) whose frequency may change each sample.
struct Resonator {
  double y1 = 0, y2 = 0;
  double step(double x, double f, double bw) {
    double c = -std::exp(-2 * kPi * bw / kRate);
    double b = 2 * std::exp(-kPi * bw / kRate) * std::cos(2 * kPi * f / kRate);
    double a = 1 - b - c;
    double y = a * x + b * y1 + c * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

double lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

std::vector<std::int16_t> say_digit(int digit) {
  const auto& word = words().at(static_cast<std::size_t>(digit));
  // Parameter tracks run through the centres of the sounds.
  std::vector<double> centre;
  double total = 0;
  for (const Sound& s : word) {
    centre.push_back(total + s.ms / 2);
    total += s.ms;
  }
  const std::size_t n = static_cast<std::size_t>(total / 1000 * kRate);
  std::vector<double> out(n);
  std::mt19937 noise_gen(1000u + static_cast<unsigned>(digit));
  std::uniform_real_distribution<double> uniform(-1, 1);
  Resonator r1, r2, r3, rn, glottal;
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = i * 1000.0 / kRate;
    std::size_t k = 0;
    while (k + 1 < word.size() && centre[k + 1] <= t) ++k;
    const Sound& a = word[k];
    const Sound& b = word[std::min(k + 1, word.size() - 1)];
    double u = k + 1 < word.size() && t > centre[k] ? (t - centre[k]) / (centre[k + 1] - centre[k]) : 0;
    u = std::clamp(u, 0.0, 1.0);
    // Sources switch faster than formants glide.
    double su = std::clamp((u - 0.3) / 0.4, 0.0, 1.0);
    double f1 = lerp(a.f1, b.f1, u), f2 = lerp(a.f2, b.f2, u), f3 = lerp(a.f3, b.f3, u);
    double voice = lerp(a.voice, b.voice, su), noise = lerp(a.noise, b.noise, su);
    double noise_hz = lerp(a.noise_hz ? a.noise_hz : b.noise_hz, b.noise_hz ? b.noise_hz : a.noise_hz, su);
    // Pitch falls from 130 to 95 Hz over the word, as a spoken digit does.
    double f0 = 130 - 35 * (t / total);
    phase += f0 / kRate;
    double pulse = 0;
    if (phase >= 1) {
      phase -= 1;
      pulse = 1;
    }
    double source = glottal.step(pulse, 0, 100) * 30 * voice;
    double v = r3.step(r2.step(r1.step(source, f1, 70), f2, 100), f3, 160);
    double hiss = noise > 0 ? rn.step(uniform(noise_gen), std::min(noise_hz, 3800.0), 900) * noise * 2 : 0;
    out[i] = v + hiss;
  }
  // Take out any DC, then scale to a common peak.
  double mean = 0;
  for (double v : out) mean += v;
  mean /= std::max<std::size_t>(n, 1);
  double peak = 1e-9;
  for (double& v : out) peak = std::max(peak, std::abs(v -= mean));
  std::vector<std::int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(std::lround(out[i] / peak * 0.8 * 32767));
  return pcm;
}

}  // namespace quillory::pad_voice
