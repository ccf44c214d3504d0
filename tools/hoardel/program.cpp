/*
 * Checks the arguments, creates the cache and turns the outcome into an exit status: 0, 1 when the
 * directories cannot be made, 2 for a bad argument. Both the success line and the error reports go
 * to the stream the caller passes in.
 */
#include "tools/hoardel/program.hpp"

#include "lib/text/text.hpp"
#include "tools/hoardel/cache.hpp"
#include "tools/hoardel/report.hpp"

namespace hoardel {

std::string_view usage_text() {
  return "usage: hoardel [CACHE_ROOT]\n"
         "\n"
         "Creates the content cache CACHE_ROOT (.hoardel) and its blobs/ folder, where\n"
         "forgewen keeps the programs it builds, and prints the root on stderr.\n";
}

std::string invalid_argument_message(const std::vector<std::string>& args, std::size_t positions) {
  // Encoding is checked over the whole list before the count, so a malformed third word is
  // reported ahead of a surplus second one.
  for (const auto& a : args)
    if (!qy::text::is_valid_utf8(a))
      return report(Error{"argument " + qy::text::debug_quoted_bytes(a) + " is not valid UTF-8", {}});
  // The index is zero-based: with one position allowed, args[1] is the first surplus word.
  if (args.size() > positions)
    return report(Error{"unexpected argument " + qy::text::debug_quoted_bytes(args[positions]) + ": takes at most " +
                            std::to_string(positions),
                        {}});
  return {};
}

int run_program(const std::vector<std::string>& args, std::ostream& err) {
  // An argument no reading takes is a usage error (2), as in every program here.
  if (auto bad = invalid_argument_message(args, 1); !bad.empty()) {
    err << bad << std::flush;
    return 2;
  }
  const std::string root = args.empty() ? ".hoardel" : args[0];
  auto cache = Cache::create(root);
  if (!cache) {
    err << report(cache.error()) << std::flush;
    return 1;
  }
  err << "cache root: " << quoted_path(root) << "\n" << std::flush;
  return 0;
}

}  // namespace hoardel
