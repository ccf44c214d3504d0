/*
 * Settles the spool folder; UUCP_SPOOL is trimmed only to test for blankness, and its value is
 * used as given.
 */
#include "queravel/activity/env.hpp"

#include "lib/cli/cli.hpp"
#include "lib/text/text.hpp"

namespace queravel::activity {

std::filesystem::path default_spool() {
  if (auto v = qy::cli::process_env("UUCP_SPOOL"); v && !qy::text::trim(*v).empty())
    return std::filesystem::path(*v);
  return std::filesystem::path(SPOOL);
}

}  // namespace queravel::activity
