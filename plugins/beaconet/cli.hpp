// The beaconet command line: `announce` (one record from flags, or every
// record of a port registry table) and `browse`. Status 0 after a browse
// that found something and after help, 1 after a reported failure, 2 for a
// command line the parser refuses.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "plugins/beaconet/mdns.hpp"

namespace beaconet::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const LoopOptions& loop = {});

}  // namespace beaconet::cli
