// The native view: findings rendered per second at 5,000 and 50,000, over
// the fixture files that run writes.
//   bench_lensamel_render findings-5000.json state-5000.json findings-50000.json state-50000.json
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "lensamel/view.hpp"

// Takes the arguments as pairs of a findings file and a state file, reads both whole into memory
// before the clock starts, and renders each pair six times into a fresh buffer. A last argument
// without a partner is skipped.
int main(int argc, char** argv) {
  for (int a = 1; a + 1 < argc; a += 2) {
    std::ifstream fi(argv[a], std::ios::binary), si(argv[a + 1], std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(fi)), {}), s((std::istreambuf_iterator<char>(si)), {});
    double best = 1e9;
    std::size_t bytes = 0;
    for (int r = 0; r < 6; ++r) {
      const auto t = std::chrono::steady_clock::now();
      lensamel::Buf out;
      lensamel::render_result(f.data(), f.size(), s.data(), s.size(), out);
      bytes = out.size();
      const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      // Round 0 is a warm-up; the best of rounds 1 to 5 counts.
      if (r) best = std::min(best, d);
    }
    const std::string name = argv[a];
    // stoul stops at the first non-digit, so findings-5000.json gives 5000; a name without a
    // number there throws.
    const auto n = std::stoul(name.substr(name.rfind('-') + 1));
    std::printf("native %lu findings: %.1f ms, %.0f findings/s (%zu bytes out)\n", n, best * 1e3, n / best, bytes);
  }
  return 0;
}
