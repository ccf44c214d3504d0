// An address for settings that must name a service nothing answers: a
// ClosedPort held for the rest of the test process, so connections are
// refused whatever the host runs (a fixed port such as 9 may be taken).
#pragma once

#include <string>

#include "tests/support/support.hpp"

namespace qy::testing {

// "http://127.0.0.1:PORT", the same port for every call in this process.
inline std::string dead_url() {
  static const ClosedPort port;
  return "http://127.0.0.1:" + std::to_string(port.port());
}

}  // namespace qy::testing
