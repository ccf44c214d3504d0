/*
 * Passes the arguments after the program name to run_program and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/forgewen/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return forgewen::run_program(args, std::cerr);
}
