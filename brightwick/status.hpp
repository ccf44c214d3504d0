// The two caches of brightwick: the status document built from the build
// tooling's context index, and the newest events of its binary event log,
// refreshed every second by a background thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "brightwick/config.hpp"

namespace brightwick {

// Seconds since the epoch as a float (0 before the epoch).
double now_seconds();

// The context index at path, summarised: the normal form, or the error form
// {"error", "online": false, "timestamp"} when it cannot be read or parsed.
// `now` is the refresh's time.
nlohmann::json load_status(const std::string& path, double now);

// The newest 1,000 event records of the log at path, oldest first; [] when
// it is missing or unreadable.
inline constexpr std::size_t kKeptEvents = 1000;
nlohmann::json load_events(const std::string& path);

// One frame's payload as an event record, or null when it is no event.
nlohmann::json event_record(std::string_view payload);

// A JSON value swapped in whole: readers take the current value, the
// refresher replaces it.
class Cache {
 public:
  std::shared_ptr<const nlohmann::json> get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(nlohmann::json v) {
    auto p = std::make_shared<const nlohmann::json>(std::move(v));
    std::unique_lock lock(mu_);
    value_.swap(p);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const nlohmann::json> value_ = std::make_shared<const nlohmann::json>(nullptr);
};

struct AppState {
  Config config;
  Cache status;
  Cache events;
};

// Reads both files and swaps the new values in, status first. A failure
// while reading stores {"error": "refresh panicked: …", "online": false}
// and an empty event list.
void refresh(AppState& state);

// Refreshes every second (the first at once) until destroyed; missed ticks
// are taken at once.
class Refresher {
 public:
  explicit Refresher(std::shared_ptr<AppState> state);
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brightwick
