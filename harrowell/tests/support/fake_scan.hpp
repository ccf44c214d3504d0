// A fake scan for harrowell's snapshot tests: counts its calls, can hold
// every scan until released, can fail, and stamps each snapshot's rows
// with its call number so a test sees which scan stored last. Also a spawn
// that keeps its threads for joining and a clock the test moves.
// Header-only: its users link harrowell_main. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "harrowell/src/main/app.hpp"

namespace harrowell::testing {

class FakeScan {
 public:
  // Installs the scan, the spawn and the clock into app.
  void install(App& app) {
    app.scan = [this](const App& a) { return scan(a); };
    app.spawn = [this](std::function<void()> f) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(f));
    };
    app.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  ~FakeScan() { join(); }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least n scans have started (false after 10 s).
  bool wait_calls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  // Joins every thread spawn started.
  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  Snapshot scan(const App&) {
    std::unique_lock lock(mu_);
    const int n = ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    if (fail_) throw std::runtime_error("scan " + std::to_string(n) + " failed");
    Snapshot s;
    s.index.rows = static_cast<std::uint64_t>(n);
    s.at = now_;
    return s;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool fail_ = false;
  int calls_ = 0;
  Instant now_ = Instant{} + std::chrono::hours(1);
  std::vector<std::thread> threads_;
};

}  // namespace harrowell::testing
