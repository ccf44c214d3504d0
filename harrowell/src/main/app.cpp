/*
 * Keeps the service's index snapshot current and hands it to requests. A request takes the held
 * snapshot, and a missing or stale one triggers a background rebuild, which scans, swaps the slot
 * and then starts the stores with lists drawn from the new index. Snapshots are immutable and
 * shared by pointer, so a reader keeps its own while the slot changes. Rebuilds run one after
 * another under rebuild_mu, and slot_mu is held just for the copy, swap or reset of the pointer.
 */
#include "harrowell/src/main/app.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/text/store.hpp"
#include "lib/http/outbound.hpp"

namespace harrowell {

DirList directory_list(const Index& index) {
  DirList out;
  for (const auto& e : index.entries) {
    const auto st = state_of(e.status);
    if (st == LedgerState::missing || st == LedgerState::mirror_missing) continue;
    // A mirror_only entry is read from its mirror; other states prefer the path and fall back to
    // the mirror. An entry with neither is left out.
    const std::optional<std::string>* dir = nullptr;
    if (st == LedgerState::mirror_only)
      dir = &e.mirror;
    else
      dir = e.path ? &e.path : &e.mirror;
    if (*dir) out.emplace_back(e.key(), **dir);
  }
  return out;
}

std::vector<std::string> github_list(const Index& index, std::string_view host) {
  std::vector<std::string> out;
  for (const auto& e : index.entries)
    if (e.url.find(host) != std::string::npos) out.push_back(e.key());
  return out;
}

unsigned similarity_task_limit() {
  cpu_set_t set;
  unsigned n = 0;
  // Counts the processors in this process's affinity mask, which may be fewer than the machine
  // has. If the call fails, hardware_concurrency is asked, and as that may answer 0, the floor of
  // 2 also covers this case.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::max(n, 2u);
}

App::App()
    : scan(harrowell::scan),
      start_stores(harrowell::start_stores),
      spawn([](std::function<void()> f) { std::thread(std::move(f)).detach(); }),
      now([] { return std::chrono::steady_clock::now(); }) {}

SnapshotPtr App::current() const {
  std::lock_guard lock(slot_mu);
  return slot;
}

Snapshot scan(const App& app) {
  Snapshot s;
  s.index = build_index(app.master_list, app.time_root_prefix, app.github_web);
  s.tools = read_tools(app.tools);
  // Taken after both reads, so a snapshot's age counts from the end of the scan.
  s.at = app.now();
  return s;
}

void start_stores(App& app, const DirList& dirs, const std::vector<std::string>& names) {
  if (app.meta) meta::Store::start(app.meta, dirs);
  if (app.github) github::Store::start(app.github, names);
  if (app.text) text::Store::start(app.text, dirs);
}

std::expected<SnapshotPtr, std::string> rebuild(const AppPtr& app) {
  // Held until the stores have been started, so they receive their lists in the same order as the
  // slot receives its snapshots. A second caller waits here and then does a scan of its own.
  std::lock_guard order(app->rebuild_mu);
  SnapshotPtr fresh;
  // A failed scan returns before the swap, so the slot keeps what it held.
  try {
    fresh = std::make_shared<const Snapshot>(app->scan(*app));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("index task: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("index task: unknown failure"));
  }
  {
    // The inner block releases this lock before the stores start, so readers do not wait for them.
    std::lock_guard lock(app->slot_mu);
    app->slot = fresh;
  }
  app->start_stores(*app, directory_list(fresh->index), github_list(fresh->index, web_host(app->github_web)));
  return fresh;
}

void rebuild_behind(const AppPtr& app) {
  std::expected<SnapshotPtr, std::string> r;
  // rebuild turns failures of the scan into an error value, but start_stores runs outside its try.
  // An exception leaving a thread's function would end the process.
  try {
    r = rebuild(app);
  } catch (const std::exception& e) {
    r = std::unexpected(std::string("index task: ") + e.what());
  }
  if (!r) {
    std::string line = "index rebuild: " + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  app->rebuilding.store(false);
}

bool schedule_rebuild(const AppPtr& app) {
  // exchange returns the old value, so of several callers at once just one sees false and goes on.
  if (app->rebuilding.exchange(true)) return false;
  try {
    // The captured pointer keeps the App alive until the rebuild is done.
    app->spawn([app] { rebuild_behind(app); });
  } catch (...) {
    // Without this reset the flag would stay set and no later background rebuild could be
    // scheduled.
    app->rebuilding.store(false);
    std::fputs("index rebuild: could not start a thread\n", stderr);
    return false;
  }
  return true;
}

std::expected<SnapshotPtr, std::string> snapshot(const AppPtr& app, bool refresh) {
  if (refresh) {
    // The scan may take minutes on a cold disk: wait as an outside call.
    qy::http::OutboundWait wait;
    return rebuild(app);
  }
  SnapshotPtr held = app->current();
  if (held) {
    // With the default of 1800 s, a snapshot aged 1799 s is returned as it is; at 1800 s it is
    // still returned, but a rebuild is scheduled.
    if (app->now() - held->at < app->index_ttl) return held;
    schedule_rebuild(app);
    return held;
  }
  schedule_rebuild(app);
  return std::unexpected(std::string(kWarming));
}

void invalidate(const AppPtr& app) {
  std::lock_guard lock(app->slot_mu);
  // Requests that already hold the snapshot keep it. The next one without refresh gets the warming
  // error, unless a rebuild has filled the slot by then.
  app->slot.reset();
}

}  // namespace harrowell
