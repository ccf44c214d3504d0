// The server's two thread pools (internal to lib/http).
//
// A fixed pool keeps `size` threads for quick handlers; its queue is
// unbounded and FIFO. A growing pool starts empty, adds a thread whenever a
// job finds none idle, refuses jobs once `max` threads are busy, and lets a
// thread go after it has been idle for `idle`. A fixed pool may have a
// sibling growing pool: a thread of the fixed pool that is about to wait on
// an outside call lends itself to the sibling (lend/give_back), taking one
// of its slots while the fixed pool starts a stand-in.
//
// Threads are detached; shutdown() waits for them until a deadline and
// reports whether all ended (if not, the owner must leak the pool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qy::http::detail {

class Pool {
 public:
  // Fixed pool.
  explicit Pool(unsigned size);
  // Growing pool.
  Pool(unsigned max, std::chrono::milliseconds idle);
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void set_sibling(Pool* growing) { sibling_ = growing; }

  // Fixed pool: always queues. Growing pool: false when full, or when fewer
  // than keep_free threads would be left.
  bool post(std::function<void()> job, unsigned keep_free = 0);

  bool shutdown(std::chrono::steady_clock::time_point deadline);

  // The pool whose thread is calling, or null.
  static Pool* current();
  bool growing() const { return growing_; }
  Pool* sibling() const { return sibling_; }

  // Growing pool: takes one slot for a lent thread (false when full).
  bool reserve();
  void release();
  // Fixed pool: the calling thread will block; start a stand-in. After
  // give_back() one thread (usually the caller, when its job ends) retires.
  void lend();
  void give_back();

  // Threads alive and busy, for tests and diagnostics.
  unsigned live() const;
  unsigned busy() const;

 private:
  void spawn_locked();
  void loop();

  const bool growing_;
  const unsigned max_;
  const std::chrono::milliseconds idle_timeout_;
  Pool* sibling_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
  unsigned live_ = 0, idle_ = 0, running_ = 0, surplus_ = 0, reserved_ = 0;
  bool stop_ = false;
};

}  // namespace qy::http::detail
