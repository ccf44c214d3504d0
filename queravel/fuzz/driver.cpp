// Replays a seed corpus through a libFuzzer entry point, then a fixed
// number of deterministic mutations of it (byte flips, cuts, insertions,
// splices). A crash or a failed check ends the run, which fails the test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The return value is ignored; a target reports a failed check by aborting the process.
void feed(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The seed list must not be empty, since its size is used as a divisor. Plain remainders of the
// engine's output are used because the standard fixes that sequence, while the results of its
// distributions may differ between libraries.
std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  std::string s = seeds[rng() % seeds.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  static const char interesting[] = "{}[],:\"\\-0123456789.eEtrufalsn \n\t\xff\xc3";
  for (int i = 0; i < steps; ++i) {
    // The position may equal the length, which lets insertions append; the flip and the cut
    // therefore check it again.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        // One is subtracted so that the literal's closing NUL is never picked.
        s.insert(at, 1, interesting[rng() % (sizeof interesting - 1)]);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:
        // The position is at most the length, so this only shortens the text.
        s.resize(at);
        break;
      default: {
        const std::string& o = seeds[rng() % seeds.size()];
        const std::size_t from = o.empty() ? 0 : rng() % o.size();
        s.insert(at, o.substr(from, rng() % 64));
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> seeds;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.is_regular_file()) files.push_back(e.path());
  // Directory order is unspecified; sorting gives each seed a fixed index, without which the same
  // random numbers would pick other seeds.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty corpus still yields one empty seed, which keeps mutate's remainder from dividing by
  // zero.
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) feed(s);
  // Text that is not a number reads as 0, which replays the seeds without mutations.
  const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  std::mt19937_64 rng(0x9e3779b97f4a7c15ull);
  for (long i = 0; i < n; ++i) feed(mutate(rng, seeds));
  std::printf("%zu seeds, %ld mutations\n", seeds.size(), n);
  return 0;
}
