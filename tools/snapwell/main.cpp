#include <iostream>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "tools/snapwell/snapwell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (qy::cli::asks_help(args)) {
    std::string text;
    for (auto line : snapwell::kUsage) text.append(line).push_back('\n');
    qy::cli::help(text);
  }
  return snapwell::run(args, std::cerr);
}
