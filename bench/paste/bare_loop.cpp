// The floor under paste creation: for each 1 KiB paste, the SHA-256 of its
// bytes, a whole exclusive create of its file in a spool directory (written
// and flushed under a temporary name, then linked), one appended index line
// and the flush of both (directory and index), in one process with no HTTP,
// no tagging and no block store. Prints pastes per second.
//   paste_bare_loop SPOOL_DIR SECONDS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: paste_bare_loop SPOOL_DIR SECONDS\n");
    return 2;
  }
  const std::string spool = argv[1];
  const double seconds = std::atof(argv[2]);
  const std::string pad(1024, 'x');
  const std::string index = spool + "/index.jsonl";
  auto start = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  for (;;) {
    std::string content = "bench paste " + std::to_string(n) + " ";
    content += pad.substr(0, 1024 - content.size());
    std::string witness = qy::crypto::sha256_hex(content);
    std::string name = spool + "/" + std::to_string(n) + "_" + witness.substr(0, 12) + ".txt";
    auto made = qy::fs::create_exclusive_whole(name, content, 0666, true);
    if (!made || *made != qy::fs::CreateOutcome::created) {
      std::fprintf(stderr, "create %s failed\n", name.c_str());
      return 1;
    }
    std::string line = "{\"id\":\"" + std::to_string(n) + "\",\"witness\":\"" + witness + "\"}\n";
    if (!qy::fs::append_line(index, line)) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
    if (!qy::fs::sync_dir(spool) || !qy::fs::sync_file(index)) {
      std::fprintf(stderr, "flush failed\n");
      return 1;
    }
    ++n;
    if ((n & 63) == 0) {
      std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      if (d.count() >= seconds) {
        std::printf("%.1f\n", static_cast<double>(n) / d.count());
        return 0;
      }
    }
  }
}
