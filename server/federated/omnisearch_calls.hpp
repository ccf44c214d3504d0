// Bounded tile calls for the federated search. A call runs on a thread of
// its own and the caller waits at most its time-out; a call still running
// then is abandoned (it finishes on its own thread and its answer is
// dropped). Two gates keep a hanging mount from piling up threads:
//  - at most kCallsPerMount calls of one mount run at a time (abandoned
//    ones included); a further call is refused at once;
//  - at most kMaxAbandoned abandoned calls in the process; past that every
//    new call is refused until some finish.
// And at most kMaxSourceTasks source tasks run in the process at once
// (SourceSlot waits for a free place).
// Thread-safe; the gates are process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {
class MountTable;
}

namespace quillory::omnisearch {

inline constexpr std::size_t kCallsPerMount = 2;
inline constexpr std::size_t kMaxAbandoned = 256;
inline constexpr std::size_t kMaxSourceTasks = 256;

struct CallResult {
  enum class End { answered, failed, timed_out, refused } end = End::failed;
  tile_mount::TileResponse response;  // when answered
  std::string error;                  // when failed or refused
};

// Calls the mount of that name in table (the caller has checked it exists
// and is no builtin mount).
CallResult call_bounded(std::shared_ptr<const tile_mount::MountTable> table, const std::string& mount,
                        tile_mount::TileRequest request, std::chrono::milliseconds timeout);

// Calls of this mount still running; abandoned calls in the process.
std::size_t running_calls(const std::string& mount);
std::size_t abandoned_calls();

// One place among the process's source tasks, held while it lives.
class SourceSlot {
 public:
  SourceSlot();
  ~SourceSlot();
  SourceSlot(const SourceSlot&) = delete;
  SourceSlot& operator=(const SourceSlot&) = delete;
};

}  // namespace quillory::omnisearch
