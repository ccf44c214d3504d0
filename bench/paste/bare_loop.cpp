// The floor under paste creation: for each 1 KiB paste, the SHA-256 of its
// bytes, a whole exclusive create of its file in a spool directory (written
// and flushed under a temporary name, then linked), one appended index line
// and the flush of both (directory and index) shared between the writers
// that wait at once, as the server does. THREADS writers (32 by default,
// the connections the HTTP run uses), no HTTP, no tagging, no block store.
// Prints pastes per second.
//   paste_bare_loop SPOOL_DIR SECONDS [THREADS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"

namespace {

struct Spool {
  std::string dir, index;
};

qy::fs::Result<void> flush(const void* ctx) {
  const auto& s = *static_cast<const Spool*>(ctx);
  if (auto d = qy::fs::sync_dir(s.dir); !d) return d;
  return qy::fs::sync_file(s.index);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: paste_bare_loop SPOOL_DIR SECONDS [THREADS]\n");
    return 2;
  }
  const Spool spool{argv[1], std::string(argv[1]) + "/index.jsonl"};
  const double seconds = std::atof(argv[2]);
  const int threads = argc == 4 ? std::atoi(argv[3]) : 32;
  const std::string pad(1024, 'x');
  qy::fs::GroupSync group(&flush, &spool);
  std::atomic<std::uint64_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&] {
      while (!failed && std::chrono::steady_clock::now() < until) {
        const std::uint64_t n = next++;
        std::string content = "bench paste " + std::to_string(n) + " ";
        content += pad.substr(0, 1024 - content.size());
        std::string witness = qy::crypto::sha256_hex(content);
        std::string name = spool.dir + "/" + std::to_string(n) + "_" + witness.substr(0, 12) + ".txt";
        auto made = qy::fs::create_exclusive_whole(name, content, 0666, true);
        std::string line = "{\"id\":\"" + std::to_string(n) + "\",\"witness\":\"" + witness + "\"}\n";
        if (!made || *made != qy::fs::CreateOutcome::created || !qy::fs::append_line(spool.index, line) ||
            !group.sync()) {
          std::fprintf(stderr, "paste %llu failed\n", static_cast<unsigned long long>(n));
          failed = true;
          return;
        }
        ++done;
      }
    });
  for (auto& w : writers) w.join();
  if (failed) return 1;
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  std::printf("%.1f\n", static_cast<double>(done) / d.count());
  return 0;
}
