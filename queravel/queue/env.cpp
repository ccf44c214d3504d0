#include "queravel/queue/env.hpp"

#include <cstdio>

#include "queravel/queue/listing.hpp"

namespace queravel::queue {

std::filesystem::path default_mirror_dir() {
  return std::filesystem::path(kMirrorRoot) / kForgeHostDir / kOrg;
}

void say(const Env& env, std::string_view line) {
  if (env.progress) {
    env.progress(line);
    return;
  }
  // One fwrite per line: stdio locks the stream for the call, so lines from
  // different workers never mix.
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace queravel::queue
