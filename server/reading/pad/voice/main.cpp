// pad_voice <dir>: writes the ten digit samples d0.raw to d9.raw into dir.
#include <cstdio>
#include <string>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/fs.hpp"
#include "server/reading/pad/voice/voice.hpp"

int main(int argc, char** argv) {
  if (qy::cli::asks_help(qy::cli::arguments(argc, argv)))
    qy::cli::help("usage: pad_voice <dir>\n\nWrites the pad's ten spoken digit samples d0.raw to d9.raw into dir.\n");
  if (argc != 2) {
    std::fprintf(stderr, "usage: pad_voice <dir>\n");
    return 2;
  }
  for (int d = 0; d < 10; ++d) {
    std::string path = std::string(argv[1]) + "/d" + std::to_string(d) + ".raw";
    auto pcm = quillory::pad_voice::say_digit(d);
    std::string bytes;
    for (std::int16_t s : pcm) {
      bytes.push_back(static_cast<char>(s & 0xff));
      bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    // A fresh temporary name of its own, renamed over the sample: a link
    // planted at either name is not written through.
    if (auto w = qy::fs::write_atomic(path, bytes, {.durable = false}); !w) {
      std::fprintf(stderr, "pad_voice: could not write %s: %s\n", path.c_str(), w.error().c_str());
      return 1;
    }
  }
  return 0;
}
