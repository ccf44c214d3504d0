// The fetch pool: a few scoped worker threads take the listings one index
// at a time from a shared counter, measure each into a row, and the caller
// puts every row back into its listing's slot, so the order is the
// listing's whatever the threads did. Only the two counters are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "queravel/queue/env.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

// The "workers" option: absent gives 8, below 2 gives 1, above 32 gives 32.
unsigned worker_count(std::optional<std::int64_t> workers);

// Threads started for n listings: min(workers, max(n, 1)).
unsigned pool_threads(unsigned workers, std::size_t n);

// Rows 0..n-1, row i being measure(i); "  fetched {}/{}" after every 25th.
// A measurement that throws, or a thread that cannot start, fails the
// whole run with "fetch worker".
std::expected<std::vector<Row>, std::string> run_pool(std::size_t n, unsigned workers,
                                                      const std::function<Row(std::size_t)>& measure,
                                                      const Env& env);

// fetch_one over the listings on the pool.
std::expected<std::vector<Row>, std::string> fetch_all(const std::vector<Listing>& listings,
                                                       unsigned workers, bool fetch,
                                                       const Env& env = {});

}  // namespace queravel::queue
