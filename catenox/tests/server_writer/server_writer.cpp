// Test driver: appends events to the QR telemetry log through the paste
// server's own writer, as a second program sharing the log.
//   catenox-server-writer LOG COUNT PAD
// It writes "{LOG}.ready", then starts once "{LOG}.go" exists, so that both
// writers overlap.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "server/modes/qr_telemetry.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: catenox-server-writer LOG COUNT PAD\n";
    return 2;
  }
  const std::filesystem::path log = argv[1];
  ::setenv("QR_TELEMETRY", argv[1], 1);
  const int count = std::atoi(argv[2]);
  const std::size_t pad = static_cast<std::size_t>(std::atoi(argv[3]));
  std::ofstream(log.string() + ".ready") << "";
  const std::filesystem::path go = log.string() + ".go";
  for (int waited = 0; !std::filesystem::exists(go); ++waited) {
    if (waited > 30000) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < count; ++i) {
    quillory::qr_telemetry::Event e;
    e.kind = "split";
    e.source = "forge";
    e.label = "server-" + std::to_string(i) + "-" + std::string(pad, 's');
    auto r = quillory::qr_telemetry::append(log.parent_path(), {e});
    if (!r) {
      std::cerr << "append: " << r.error() << "\n";
      return 1;
    }
  }
  return 0;
}
