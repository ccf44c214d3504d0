/*
 * Hands the words after the program name to run_program, with a check for a help request first.
 */
#include <iostream>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "tools/hoardel/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (qy::cli::asks_help(args)) qy::cli::help(hoardel::usage_text());
  return hoardel::run_program(args, std::cerr);
}
