// Root CID of 100 MiB through ipfs_add_bytes into a temporary repository
// (block files written), against `openssl dgst -sha256` of the same bytes
// from a file. Prints both times, best of three, and their ratio; the
// target is a ratio of at most 1.5.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "server/ipfs/ipfs.hpp"

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  constexpr std::size_t kSize = 100u << 20;
  std::vector<std::uint8_t> content(kSize);
  std::uint32_t x = 1;
  for (auto& b : content) {
    // Each step feeds the next, so x has to start at a nonzero value: from zero, every shift and
    // xor would give zero again and the content would be all zero bytes. The fixed start makes the
    // content the same in every run.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  // The process id keeps two benchmarks running at once out of each other's folder.
  fsys::path dir = fsys::temp_directory_path() / ("quillory-bench-cid-" + std::to_string(::getpid()));
  fsys::create_directories(dir / "repo");
  fsys::path file = dir / "content.bin";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), kSize);
  ::setenv("IPFS_PATH", (dir / "repo").c_str(), 1);

  double best_openssl = 1e9, best_add = 1e9;
  std::string root;
  for (int round = 0; round < 3; ++round) {
    // This time covers starting the openssl process and reading the file, while ipfs_add_bytes
    // below gets its bytes already in memory.
    auto t0 = Clock::now();
    qy::proc::Command cmd("openssl", {"dgst", "-sha256", file.string()});
    cmd.search_path = true;
    auto out = qy::proc::run(cmd);
    double t_openssl = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!out || !out->success()) {
      std::fprintf(stderr, "openssl dgst failed\n");
      fsys::remove_all(dir);
      return 1;
    }
    // Blocks left by the round before are deleted ahead of the clock, so each add starts without
    // them. In the first round there may be nothing to remove, which is no error.
    fsys::remove_all(dir / "repo" / "blocks");
    auto t1 = Clock::now();
    auto cid = quillory::ipfs::ipfs_add_bytes(content);
    double t_add = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!cid) {
      std::fprintf(stderr, "ipfs_add_bytes failed\n");
      fsys::remove_all(dir);
      return 1;
    }
    root = *cid;
    best_openssl = std::min(best_openssl, t_openssl);
    best_add = std::min(best_add, t_add);
  }
  fsys::remove_all(dir);
  double ratio = best_add / best_openssl;
  std::printf("cid of 100 MiB: root %s\n", root.c_str());
  std::printf("ipfs_add_bytes (with block files): %.1f ms\n", best_add * 1000);
  std::printf("openssl dgst -sha256:             %.1f ms\n", best_openssl * 1000);
  // A miss of the target changes only the printed word: 160 ms against 100 ms gives 1.60 and OVER,
  // yet the exit status stays 0.
  std::printf("ratio: %.2f (target <= 1.50) %s\n", ratio, ratio <= 1.5 ? "ok" : "OVER");
  return 0;
}
