/*
 * Looks up the real, not effective, user's home folder through getpwuid_r.
 */
#include "lib/proc/account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace qy::proc {

std::string account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to give.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  // pw_dir points into buf, so the string must copy it.
  return found->pw_dir;
}

}  // namespace qy::proc
