/*
 * Takes one snapshot of the shared index and builds both the reply relation and the similar-paste
 * lists from it, timing the whole.
 */
#include "server/reading/warm_up.hpp"

#include <chrono>

#include "lib/log/log.hpp"
#include "server/model/index.hpp"
#include "server/reading/similar.hpp"
#include "server/reading/thread_index.hpp"

namespace quillory::handlers {

std::thread start_reading_warm_up(const std::string& spool) {
  // The path is captured by copy, because the thread can outlive the caller's string.
  return std::thread([spool] {
    static const qy::log::Logger log{"quillory::handlers::warm_up"};
    const auto t0 = std::chrono::steady_clock::now();
    auto snap = shared_index(spool);
    (void)thread_root_list_of(spool, snap);
    build_similar_lists(spool, snap);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    log.info("reading warm-up: reply relation and similar-paste word lists of {} pastes built in {} ms",
             snap->size(), ms.count());
  });
}

}  // namespace quillory::handlers
