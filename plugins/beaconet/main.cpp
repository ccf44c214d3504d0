// beaconet: announce the port registry's services over mDNS, or browse a
// service type. Installs no signal handling: a killed announcer's records
// expire from caches within their 120 s TTL.
#include <iostream>

#include "plugins/beaconet/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return beaconet::cli::run(args, std::cout, std::cerr);
}
