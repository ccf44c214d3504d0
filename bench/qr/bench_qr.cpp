// The largest QR split: 16,384 four-byte characters (87,384 Base64
// characters) at chunk size 48, level H, empty label, which makes 5,141
// frames. Reports frames per second; a one-character split is the common
// case.
#include <benchmark/benchmark.h>

#include <string>

#include "server/modes/qr_codec.hpp"

namespace qf = quillory::qr_forge;

namespace {

std::string largest_payload() {
  std::string s;
  for (int i = 0; i < 16384; ++i) s += "\xF0\x9F\x98\x80";
  return s;
}

void LargestSplit(benchmark::State& state) {
  static const std::string text = largest_payload();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto s = qf::split(text, {48, "H", ""});
    if (!s) state.SkipWithError(s.error().c_str());
    frames += s ? s->total : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(LargestSplit)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void OneCharacterSplit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qf::split("a", {}));
}
BENCHMARK(OneCharacterSplit)->Unit(benchmark::kMicrosecond);

void JoinLargest(benchmark::State& state) {
  static const std::string text = largest_payload();
  auto s = qf::split(text, {48, "H", ""});
  std::vector<std::string> frames;
  for (const auto& c : s->chunks) frames.push_back(c.frame);
  for (auto _ : state) benchmark::DoNotOptimize(qf::join(frames));
}
BENCHMARK(JoinLargest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
