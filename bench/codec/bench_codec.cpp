// The image payload codec on a 1024x1024 carrier (3 MiB, 16,384 blocks,
// frame capacity 4,681 bytes): encoding a full 4,674-byte payload and
// decoding it back, which transforms every block.
#include <benchmark/benchmark.h>

#include <string>

#include "server/cards_forge/hidvell_codec.hpp"

namespace h = quillory::plugins::hidvell;

namespace {

constexpr std::uint32_t kSide = 1024;

// Built on the first call and kept for the life of the process, so both benchmarks work on the
// same carrier and later calls cost only a reference.
const std::string& carrier() {
  static const std::string c = [] {
    auto b = *h::generate_carrier(kSide, kSide, 11);
    return std::string(b.begin(), b.end());
  }();
  return c;
}

std::string payload() {
  std::string p(h::frame_capacity(kSide, kSide) - 7, '\0');
  // The cast keeps the low byte: indexes 0, 1 and 2 give 7, 138 and 13 (269 - 256). As 131 is odd,
  // any 256 bytes in a row hold every byte value once.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 131 + 7);
  return p;
}

void Encode1024(benchmark::State& state) {
  const std::string p = payload();
  for (auto _ : state) {
    auto out = h::dq_encode(p, carrier(), kSide, kSide, 11, 90);
    if (!out) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["payload_bytes"] = static_cast<double>(p.size());
}
BENCHMARK(Encode1024)->Unit(benchmark::kMillisecond);

void Decode1024(benchmark::State& state) {
  const std::string p = payload();
  // Encoded once before the loop, so only decoding is timed. The decode call repeats the side
  // lengths and the 11 and 90 used here.
  auto enc = *h::dq_encode(p, carrier(), kSide, kSide, 11, 90);
  const std::string image(enc.begin(), enc.end());
  for (auto _ : state) {
    auto out = h::dq_decode(image, kSide, kSide, 11, 90);
    if (!out || out->size() != p.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(Decode1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
