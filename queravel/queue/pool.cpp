/*
 * Spreads n measurements over a bounded number of threads and returns either every row or one
 * error, never a partial list. Workers draw indices from `next` and store index and row in a list
 * of their own; after the join the caller sorts them into place. `failed` is the stop signal,
 * checked before each new measurement, so one already running finishes first.
 */
#include "queravel/queue/pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "queravel/queue/mirror.hpp"

namespace queravel::queue {

unsigned worker_count(std::optional<std::int64_t> workers) {
  if (!workers) return 8;
  // Clamped while still 64 bits wide, so -5 gives 1 instead of wrapping to a huge unsigned value.
  return static_cast<unsigned>(std::clamp<std::int64_t>(*workers, 1, 32));
}

unsigned pool_threads(unsigned workers, std::size_t n) {
  const std::size_t want = std::max<std::size_t>(n, 1);
  return static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), want));
}

std::expected<std::vector<Row>, std::string> run_pool(std::size_t n, unsigned workers,
                                                      const std::function<Row(std::size_t)>& measure,
                                                      const Env& env) {
  const unsigned t = pool_threads(workers, n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  // Sized before any thread starts and never resized; worker w touches only kept[w], which is why
  // no lock is needed.
  std::vector<std::vector<std::pair<std::size_t, Row>>> kept(t);
  std::vector<std::thread> threads;
  threads.reserve(t);

  auto work = [&](unsigned w) {
    // An exception leaving a thread would end the process (or the plug-in's
    // host); it fails the run instead.
    try {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n || failed.load()) return;
        Row row = measure(i);
        kept[w].emplace_back(i, std::move(row));
        // fetch_add returns the old value, so each worker sees a different d and just one of them
        // reports 25.
        const std::size_t d = done.fetch_add(1) + 1;
        if (d % 25 == 0) say(env, fmt::format("  fetched {}/{}", d, n));
      }
    } catch (...) {
      failed = true;
    }
  };

  for (unsigned w = 0; w < t; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (...) {
      failed = true;  // the started workers see it and stop early
      break;
    }
  }
  // Must precede reading `kept` and leaving the function, as the workers hold references to these
  // locals.
  for (auto& th : threads) th.join();
  if (failed) return std::unexpected(std::string("fetch worker"));

  std::vector<std::optional<Row>> slots(n);
  for (auto& list : kept)
    for (auto& [i, row] : list) slots[i] = std::move(row);
  std::vector<Row> rows;
  rows.reserve(n);
  for (auto& s : slots) {
    if (!s) return std::unexpected(std::string("fetch worker"));
    rows.push_back(std::move(*s));
  }
  return rows;
}

std::expected<std::vector<Row>, std::string> fetch_all(const std::vector<Listing>& listings,
                                                       unsigned workers, bool fetch,
                                                       const Env& env) {
  return run_pool(
      listings.size(), workers, [&](std::size_t i) { return fetch_one(listings[i], fetch, env); },
      env);
}

}  // namespace queravel::queue
