// Symbols per second of qr::render, with the encoder and the drawing timed
// apart, and chain::verify per chunk at 1,000 and 90,000 chunk texts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "catenox/chain.hpp"
#include "catenox/qr.hpp"

namespace {

// A text of n bytes that is not one repeated character.
std::string sample(std::size_t n) {
  std::string s;
  s.reserve(n);
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
    if ((x >> 8) % 7 == 0) s += ' ';
  }
  s.resize(n);
  return s;
}

// The first chunk text of a split at this chunk size.
std::string chunk_text(std::size_t size) {
  return catenox::chain::split(sample(size * 2), size, "bench").chunks.front().text;
}

// Args: chunk size, level index. The largest chunk that fits level M is
// about 1,700 bytes; 2,000 is timed at L.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({32, 1})->Args({400, 1})->Args({1700, 1})->Args({2000, 0});
}

void BM_Render(benchmark::State& state) {
  const std::string text = chunk_text(static_cast<std::size_t>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto q = catenox::qr::render(text, level, "bench 1/2", "root abc");
    if (!q) state.SkipWithError(q.error().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Render)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_EncodeOnly(benchmark::State& state) {
  const std::string text = chunk_text(static_cast<std::size_t>(state.range(0)));
  const auto level = catenox::qr::kLevels[static_cast<std::size_t>(state.range(1))].name;
  int version = 0;
  for (auto _ : state) {
    auto s = qy::qr::encode_symbol(text, level);
    version = s ? s->version : 0;
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["version"] = version;
}
BENCHMARK(BM_EncodeOnly)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_DrawOnly(benchmark::State& state) {
  const std::string text = chunk_text(static_cast<std::size_t>(state.range(0)));
  auto symbol = qy::qr::encode_symbol(text, catenox::qr::kLevels[static_cast<std::size_t>(state.range(1))].name);
  for (auto _ : state) benchmark::DoNotOptimize(catenox::qr::draw(*symbol, "bench 1/2", "root abc"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawOnly)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto s = catenox::chain::split(sample(n * 32), 32, "bench");
  std::vector<std::string> texts;
  for (auto& c : s.chunks) texts.push_back(c.text);
  // Reverse order: the sort has work to do.
  std::reverse(texts.begin(), texts.end());
  for (auto _ : state) {
    auto v = catenox::chain::verify(texts, s.root);
    if (!v.ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Verify)->Arg(1000)->Arg(90000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
