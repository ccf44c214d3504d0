/*
 * Copies the process arguments into strings and returns queravel::main's status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "queravel/cli/front.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return queravel::main(args, stdout, stderr);
}
