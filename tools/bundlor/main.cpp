// bundlor: looks inside a git repository's pack files without git.
#include <csignal>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "tools/bundlor/cli/cli.hpp"

int main(int argc, char** argv) {
  // A closed pipe shows as a failed write, reported, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Asked anywhere, help is the usage and nothing else.
  if (qy::cli::asks_help(args)) args = {"--help"};
  return bundlor::cli::main_with(args, 1, 2);
}
