// The account this process runs as, from the system's account database.
#pragma once

#include <string>

namespace qy::proc {

// Its home folder, or empty when the database names none. For defaults
// under "the home" when HOME is not set: never a home fixed at build time.
std::string account_home();

}  // namespace qy::proc
