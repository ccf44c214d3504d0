// Times tessoran::fetch_raw of one paste: bench_tessoran_fetch BASE ID N.
// Prints the mean and the best time of one fetch in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tessoran/shell/fetch.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_tessoran_fetch BASE ID N\n");
    return 2;
  }
  tessoran::App app;
  app.pastebin = argv[1];
  const std::string id = argv[2];
  const int n = std::max(1, std::stoi(argv[3]));
  double total = 0, best = 1e300;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto text = tessoran::fetch_raw(app, id);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().c_str());
      return 1;
    }
    bytes = text->size();
    total += ms;
    best = std::min(best, ms);
  }
  std::printf("fetch_raw: %zu bytes, mean %.3f ms, best %.3f ms over %d\n", bytes, total / n, best, n);
  return 0;
}
