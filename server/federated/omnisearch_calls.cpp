/*
 * Runs a tile call on a detached thread and lets the caller stop waiting at its time-out. The
 * counters sit in one Gate under one mutex, which also guards each call's Pending record.
 * call_bounded counts a call before starting its thread, and finish_call takes it off again
 * whether or not anyone still waits. SourceSlot keeps its separate count of source tasks under the
 * same mutex.
 */
#include "server/federated/omnisearch_calls.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/tiles/mount_table.hpp"
#include "server/tiles/providers.hpp"

namespace quillory::omnisearch {

namespace {

// Held by the caller and the worker thread through a shared_ptr, so it lasts until the later of
// the two lets go.
struct Pending {
  bool done = false;
  bool abandoned = false;
  tile_mount::Result<tile_mount::TileResponse> result = std::unexpected(std::string());
  std::condition_variable cv;
};

struct Gate {
  std::mutex mu;  // guards everything here and every Pending
  std::map<std::string, std::size_t> running;
  std::size_t abandoned = 0;
  std::size_t tasks = 0;
  std::condition_variable task_cv;
};

Gate& gate() {
  static Gate* g = new Gate;  // outlives threads still running at exit
  return *g;
}

void finish_call(const std::string& mount, const std::shared_ptr<Pending>& p,
                 tile_mount::Result<tile_mount::TileResponse> result) {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  p->result = std::move(result);
  p->done = true;
  if (p->abandoned) --g.abandoned;
  // Dropping the entry at zero keeps the map to mounts with calls in progress.
  if (--g.running[mount] == 0) g.running.erase(mount);
  p->cv.notify_all();
}

}  // namespace

CallResult call_bounded(std::shared_ptr<const tile_mount::MountTable> table, const std::string& mount,
                        tile_mount::TileRequest request, std::chrono::milliseconds timeout) {
  auto& g = gate();
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(g.mu);
    auto it = g.running.find(mount);
    if (it != g.running.end() && it->second >= kCallsPerMount)
      return {CallResult::End::refused, {}, "earlier calls still running"};
    if (g.abandoned >= kMaxAbandoned) return {CallResult::End::refused, {}, "too many abandoned calls"};
    ++g.running[mount];
  }
  try {
    std::thread([table, mount, request = std::move(request), pending]() mutable {
      const auto* m = table->find(mount);
      tile_mount::Result<tile_mount::TileResponse> r =
          m ? tile_mount::call(*table, *m, std::move(request)) : std::unexpected("no mount '" + mount + "'");
      finish_call(mount, pending, std::move(r));
    }).detach();
  } catch (const std::exception& e) {
    // No thread started, so the place counted above is given back here, and the wait below returns
    // at once with the error.
    finish_call(mount, pending, std::unexpected(std::string("tile task: ") + e.what()));
  }
  std::unique_lock lock(g.mu);
  if (!pending->cv.wait_for(lock, timeout, [&] { return pending->done; })) {
    // The lock is held again here, so finish_call either ran before and done was seen, or runs
    // later and finds abandoned set. That keeps the abandoned count right.
    pending->abandoned = true;
    ++g.abandoned;
    return {CallResult::End::timed_out, {}, {}};
  }
  if (!pending->result) return {CallResult::End::failed, {}, pending->result.error()};
  return {CallResult::End::answered, std::move(*pending->result), {}};
}

std::size_t running_calls(const std::string& mount) {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  auto it = g.running.find(mount);
  return it == g.running.end() ? 0 : it->second;
}

std::size_t abandoned_calls() {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  return g.abandoned;
}

SourceSlot::SourceSlot() {
  auto& g = gate();
  std::unique_lock lock(g.mu);
  g.task_cv.wait(lock, [&] { return g.tasks < kMaxSourceTasks; });
  ++g.tasks;
}

SourceSlot::~SourceSlot() {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  --g.tasks;
  // One place came free, so waking one waiter is enough.
  g.task_cv.notify_one();
}

}  // namespace quillory::omnisearch
