// provenor: builds posted Lean sources with the toolchain, on loopback.
#include <cstdio>
#include <string>
#include <vector>

#include "provenor/config.hpp"
#include "provenor/service.hpp"

namespace {
int fail(const std::string& message) {
  std::fprintf(stderr, "provenor: %s\n", message.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto settings = qy::provenor::settle(args, qy::provenor::process_env());
  if (!settings) return fail(settings.error());
  auto app = qy::provenor::start_app(*settings);
  if (!app) return fail(app.error());
  auto served = qy::provenor::serve(*settings, *app);
  if (!served) return fail(served.error());
  return 0;
}
