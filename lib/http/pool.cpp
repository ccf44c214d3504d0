/*
 * Runs queued jobs on detached threads, in a fixed or a growing pool. One mutex guards the queue
 * and the counters, from which post, reserve and each thread's loop decide whether to admit, start
 * or retire; jobs run with it released. A lend must be matched by a give_back, which leaves a
 * surplus for one thread to consume.
 */
#include "lib/http/pool.hpp"

#include <thread>

namespace qy::http::detail {

namespace {
thread_local Pool* tl_pool = nullptr;
}

Pool::Pool(unsigned size) : growing_(false), max_(size), idle_timeout_(0) {
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < size; ++i) spawn_locked();
}

Pool::Pool(unsigned max, std::chrono::milliseconds idle) : growing_(true), max_(max), idle_timeout_(idle) {}

Pool* Pool::current() { return tl_pool; }

void Pool::spawn_locked() {
  ++live_;
  std::thread([this] { loop(); }).detach();
}

bool Pool::post(std::function<void()> job, unsigned keep_free) {
  std::lock_guard lk(mu_);
  // Queued jobs and lent slots count as taken: with max 8 and keep_free 2, the seventh is refused.
  if (growing_ && running_ + jobs_.size() + reserved_ + keep_free >= max_) return false;
  jobs_.push_back(std::move(job));
  // Threads not running a job (idle, just woken or still starting) take the
  // queue; start one more only when they are too few.
  if (growing_ && live_ - running_ < jobs_.size()) spawn_locked();
  cv_.notify_one();
  return true;
}

bool Pool::reserve() {
  std::lock_guard lk(mu_);
  if (running_ + jobs_.size() + reserved_ >= max_) return false;
  ++reserved_;
  return true;
}

void Pool::release() {
  std::lock_guard lk(mu_);
  --reserved_;
}

void Pool::lend() {
  std::lock_guard lk(mu_);
  spawn_locked();
}

void Pool::give_back() {
  // No wake-up is needed when the caller is itself a running thread: it meets the surplus when its
  // job ends.
  std::lock_guard lk(mu_);
  ++surplus_;
}

unsigned Pool::live() const {
  std::lock_guard lk(mu_);
  return live_;
}

unsigned Pool::busy() const {
  std::lock_guard lk(mu_);
  return running_ + reserved_;
}

void Pool::loop() {
  tl_pool = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (surplus_ > 0) {
      --surplus_;
      break;
    }
    if (jobs_.empty()) {
      // Tested only with an empty queue, so jobs already queued still run after shutdown() begins.
      if (stop_) break;
      ++idle_;
      auto ready = [&] { return stop_ || !jobs_.empty() || surplus_ > 0; };
      bool got = true;
      if (growing_)
        got = cv_.wait_for(lk, idle_timeout_, ready);
      else
        cv_.wait(lk, ready);
      --idle_;
      if (!got) break;  // idle long enough: a growing pool shrinks
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lk.unlock();
    job();
    job = nullptr;  // captured state goes before the lock is taken again
    lk.lock();
    --running_;
  }
  --live_;
  // Notified under the lock, so shutdown() cannot return before this call is through.
  done_cv_.notify_all();
}

bool Pool::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  return done_cv_.wait_until(lk, deadline, [&] { return live_ == 0; });
}

}  // namespace qy::http::detail
