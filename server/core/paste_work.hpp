// The one budget of work on whole pastes. Every route that reads or renders
// a paste whole (the paste page, card fragments, the splitting routes, the
// thread export, previews, plug-in runs) takes a share of it before it reads
// the paste: its estimate of the bytes the work holds, mostly a few times the
// paste's size. Shares in flight never add up to more than the budget,
// however many requests arrive; a request that finds no room waits for it
// in arrival order, up to a bounded wait, and is then answered 503 with
// Retry-After; so is one that finds as many callers waiting as there are
// CPUs (a waiter holds a handler thread, and those are four per CPU). A
// share larger than the whole budget is cut to it: that request runs alone.
//
// The size is PASTE_WORK_BUDGET and the wait PASTE_WORK_WAIT (Bounds, read
// once); the default keeps 16 callers of any such route on the largest
// pastes within a few hundred MiB over the idle server.
//
// A share stands for what the request's answer holds too: one that ends
// while its handler runs is kept (qy::http::keep_until_written) until the
// answer has been written to the socket, so a slow reader holds the budget,
// not memory outside it. A request's next share gives back the ones it kept
// before it waits (a stage that follows another sizes its own work).
// release() gives the bytes back at once.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <optional>
#include <string_view>
#include <thread>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::core {

class WorkBudget {
 public:
  // waiters: callers that may wait at once; 0 is one per CPU (at least 4).
  explicit WorkBudget(std::uint64_t bytes, unsigned waiters = 0);
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_), kept_(o.kept_) { o.budget_ = nullptr; }
    Share& operator=(Share&& o) noexcept;
    ~Share();
    std::uint64_t bytes() const { return bytes_; }
    void release();
    // Takes over other's bytes (a share of the same budget).
    void absorb(Share&& other);

   private:
    friend class WorkBudget;
    Share(WorkBudget* b, std::uint64_t n) : budget_(b), bytes_(n) {}
    WorkBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    bool kept_ = false;  // held for an answer already: given back when it goes
  };

  enum class Refusal { busy, gone };
  // Waits for room for `bytes` (cut to the whole budget) behind the requests
  // that came first, at most `wait`; gone() is asked every 20 ms while
  // waiting, and a caller whose client left gives up at once.
  std::expected<Share, Refusal> take(std::uint64_t bytes, std::chrono::milliseconds wait,
                                     const std::function<bool()>& gone = {});

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_flight() const;
  // The most that was ever in flight at once (for tests).
  std::uint64_t peak() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  const std::size_t max_waiters_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t used_ = 0, peak_ = 0, next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the waiting callers, oldest first
};

// The server's budget, sized by bounds().paste_work.
WorkBudget& paste_work_budget();

// 503 {"error":"server busy: too much work on whole pastes in flight"} with
// "Retry-After: 2".
qy::http::Response paste_work_busy();

// A share of the server's budget for a request's work on a paste, waiting
// at most bounds().paste_work_wait; the answer when there is none (busy, or
// core::client_gone() once the client left).
std::expected<WorkBudget::Share, qy::http::Response> take_paste_work(const qy::http::Request& req,
                                                                     std::uint64_t bytes);

// Shares for what a request holds as its body arrives (an archive's file,
// an upload's fields): per_byte for each byte, taken a MiB at a time as the
// bytes come, so a body sent slowly holds budget only for what has come.
// cover() answers the refusal when there is no room in time.
class HeldWork {
 public:
  HeldWork(const qy::http::Request& req, std::uint64_t per_byte) : req_(req), per_byte_(per_byte) {}
  // Covers `total` bytes held so far.
  std::optional<qy::http::Response> cover(std::uint64_t total);

 private:
  const qy::http::Request& req_;
  std::uint64_t per_byte_;
  std::uint64_t covered_ = 0;
  std::vector<WorkBudget::Share> shares_;
};

// Makes `share` at least `bytes` (at most the whole budget), for work that
// proves larger once the paste is read (its escaped copy, say): the rest is
// taken while the share is held, waiting as take_paste_work does (what was
// read stays counted meanwhile); the answer when there is no room in time.
std::optional<qy::http::Response> grow_paste_work(const qy::http::Request& req, WorkBudget::Share& share,
                                                  std::uint64_t bytes);

// Bytes html_escape adds to s: at most five for each of & < > " and the
// apostrophe.
std::uint64_t html_escape_growth(std::string_view s);

}  // namespace quillory::core
