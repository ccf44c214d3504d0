// Where the block tool's stand-in script lives (tests/support/quarvis_standin.sh).
#pragma once

#include <string>

namespace qy::testing {

inline std::string quarvis_standin() { return std::string(QL_SOURCE_DIR) + "/tests/support/quarvis_standin.sh"; }

}  // namespace qy::testing
