// beaconet: announce the port registry's services over mDNS, or browse a
// service type. Installs no signal handling: a killed announcer's records
// expire from caches within their 120 s TTL.
#include <iostream>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "plugins/beaconet/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Asked anywhere, help is the usage (of the subcommand when one is named).
  if (args.size() > 1 && qy::cli::asks_help(std::span(args).subspan(1))) {
    const bool sub = args[1] == "announce" || args[1] == "browse";
    args = sub ? std::vector<std::string>{args[0], args[1], "--help"} : std::vector<std::string>{args[0], "--help"};
  }
  return beaconet::cli::run(args, std::cout, std::cerr);
}
