#include <iostream>
#include <string>
#include <vector>

#include "tools/hoardel/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hoardel::run_program(args, std::cerr);
}
