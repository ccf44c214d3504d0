// harrowell: the host's repository ledger and onboarding scripts as pages
// and JSON on loopback.
#include <string>
#include <vector>

#include "harrowell/src/main/settings.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return harrowell::run_program(args);
}
