// The hoardel command line: one optional positional argument, the cache
// root (default ".hoardel"); further arguments are ignored. Creates the
// cache's directories and reports the root on stderr.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace hoardel {

// args are argv[1..]; returns the exit status (0, or 1 after the report).
int run_program(const std::vector<std::string>& args, std::ostream& err);

// The answer to "-h" and "--help".
std::string_view usage_text();

// The report of the first argument the program cannot take: "Error:
// argument {quoted} is not valid UTF-8", else one past its `positions`
// ("Error: unexpected argument {quoted}: takes at most N"); empty when
// every one can be taken.
std::string invalid_argument_message(const std::vector<std::string>& args, std::size_t positions);

}  // namespace hoardel
