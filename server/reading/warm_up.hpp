// The start-up warm-up of the reading roads: the reply relation and the
// similar-paste word lists of the spool are built on a thread of their own
// once the server starts, so the first request does not pay for them (a
// request that comes sooner waits for the part it needs).
// The thread must be joined before the process's statics go.
#pragma once

#include <string>
#include <thread>

namespace quillory::handlers {

std::thread start_reading_warm_up(const std::string& spool);

}  // namespace quillory::handlers
