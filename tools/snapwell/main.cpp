#include <iostream>
#include <string>
#include <vector>

#include "tools/snapwell/snapwell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return snapwell::run(args, std::cerr);
}
