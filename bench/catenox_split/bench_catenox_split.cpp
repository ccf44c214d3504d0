// do_split at chunk sizes 32, 400 and 1700 at level M (2000 does not fit M:
// its chunk texts are 2,690 bytes) and 2000 at L: symbols and bytes per
// second, and the share of the time the encoder takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "catenox/split.hpp"
#include "lib/qr/qr.hpp"

namespace {

std::string sample(std::size_t n) {
  std::string s;
  std::uint32_t x = 777;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({32, 1})->Args({400, 1})->Args({1700, 1})->Args({2000, 0});
}

// Eight chunks of the size per split.
void BM_DoSplit(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const char* ecc = state.range(1) == 0 ? "L" : "M";
  const std::string text = sample(size * 8);
  catenox::SplitReq req{.text = text, .chunk_size = size, .label = "bench", .ecc = ecc, .qr = true};
  std::size_t symbols = 0;
  for (auto _ : state) {
    // An empty log path: the append fails at once and is not timed.
    auto out = catenox::do_split(req, "");
    if (!out.ok) state.SkipWithError(out.problems.front().c_str());
    symbols += out.chunks.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(symbols));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DoSplit)->Apply(Sizes)->Unit(benchmark::kMillisecond);

// The encoder alone over the same chunk texts.
void BM_EncodeTheSameChunks(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const char* ecc = state.range(1) == 0 ? "L" : "M";
  const std::string text = sample(size * 8);
  auto out = catenox::do_split({.text = text, .chunk_size = size, .label = "bench", .ecc = ecc, .qr = false}, "");
  for (auto _ : state)
    for (const auto& c : out.chunks) benchmark::DoNotOptimize(qy::qr::encode_symbol(c.text, ecc));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.chunks.size()));
}
BENCHMARK(BM_EncodeTheSameChunks)->Apply(Sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
