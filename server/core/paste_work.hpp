// The one budget of work on whole pastes. Every route that reads or renders
// a paste whole (the paste page, card fragments, the splitting routes, the
// thread export, previews, plug-in runs) takes a share of it before it reads
// the paste: its estimate of the bytes the work holds, mostly a few times the
// paste's size. Shares in flight never add up to more than the budget,
// however many requests arrive; a request that finds no room waits for it
// in arrival order, up to a bounded wait, and is then answered 503 with
// Retry-After; so is one that finds as many callers waiting as there are
// CPUs (a waiter holds a handler thread, and those are four per CPU).
//
// Shares are fair. A small share (at most a 64th of the budget: a tiny
// page) is never queued behind a large one: large work never uses the last
// eighth of the budget, and small callers wait in a line of their own. A
// share larger than what large work may use is cut to it: that request runs
// alone among the large ones. One client (its address; a signed-in account's
// requests together) holds at most PASTE_WORK_CLIENT_PERCENT of the budget,
// and anonymous callers together PASTE_WORK_ANONYMOUS_PERCENT of large work,
// beyond a first share whatever its size; a caller past its part waits for its own
// work to end while others are served, and one client has at most half a
// line of callers waiting (four at least).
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

#include <algorithm>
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
#include <unordered_map>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::core {

// The parts of a budget one client, and all anonymous callers together,
// may hold (in percent).
struct WorkParts {
  unsigned client_percent = 100;
  unsigned anonymous_percent = 100;
};

// Who asks for a share: "" is nobody held to a part (work of the server's own).
struct WorkCaller {
  std::string key;
  bool anonymous = false;
  bool grows = false;  // more for a share it holds: its part was judged when it began
};

class WorkBudget {
 public:
  using Parts = WorkParts;
  using Caller = WorkCaller;
  // waiters: callers that may wait at once in each line; 0 is one per CPU
  // (at least 4).
  explicit WorkBudget(std::uint64_t bytes, unsigned waiters = 0, Parts parts = {});
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept
        : budget_(o.budget_), bytes_(o.bytes_), kept_(o.kept_), key_(std::move(o.key_)), anonymous_(o.anonymous_) {
      o.budget_ = nullptr;
    }
    Share& operator=(Share&& o) noexcept;
    ~Share();
    std::uint64_t bytes() const { return bytes_; }
    void release();
    // Takes over other's bytes (a share of the same budget).
    void absorb(Share&& other);

   private:
    friend class WorkBudget;
    Share(WorkBudget* b, std::uint64_t n, const Caller& c) : budget_(b), bytes_(n), key_(c.key), anonymous_(c.anonymous) {}
    WorkBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    bool kept_ = false;  // held for an answer already: given back when it goes
    std::string key_;    // the caller it counts for
    bool anonymous_ = false;
  };

  enum class Refusal { busy, gone };
  // Waits for room for `bytes` (cut to what its size class may use) behind
  // the requests of its class that came first and may go, at most `wait`;
  // gone() is asked every 20 ms while waiting, and a caller whose client
  // left gives up at once.
  std::expected<Share, Refusal> take(std::uint64_t bytes, std::chrono::milliseconds wait,
                                     const std::function<bool()>& gone = {}, const Caller& caller = {});

  // Blocks until a share is given back, at most `wait`: for a caller that
  // tries again after a refusal without spinning.
  void await_release(std::chrono::milliseconds wait);

  std::uint64_t capacity() const { return capacity_; }
  // The largest share that is small: never queued behind large ones.
  std::uint64_t small_share() const { return capacity_ / 64; }
  // The most large work holds: it leaves the last eighth to the small.
  std::uint64_t largest_share() const { return std::max<std::uint64_t>(1, capacity_ - capacity_ / 8); }
  std::uint64_t in_flight() const;
  // The most that was ever in flight at once (for tests).
  std::uint64_t peak() const;

 private:
  struct Waiter {
    std::uint64_t ticket, bytes;
    bool small;
    const Caller* caller;
  };
  struct Held {
    std::uint64_t bytes = 0;
    unsigned waiting = 0;
  };
  void give_back(std::uint64_t bytes, const std::string& key, bool anonymous);
  // Whether the caller's own part lets it take `bytes` now.
  bool within_parts(std::uint64_t bytes, bool small, const Caller& c) const;
  bool room(std::uint64_t bytes, bool small) const;
  // The callers one client may have waiting: half a line, at least four.
  std::size_t client_waiters() const { return std::max<std::size_t>(4, max_waiters_ / 2); }

  const std::uint64_t capacity_;
  const std::size_t max_waiters_;
  const std::uint64_t client_part_, anonymous_part_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t used_ = 0, peak_ = 0, next_ticket_ = 0, anonymous_used_ = 0, releases_ = 0;
  std::deque<Waiter> queue_;  // the waiting callers, oldest first
  std::unordered_map<std::string, Held> clients_;
};

// The server's budget, sized by bounds().paste_work, its parts by
// bounds().paste_work_client_percent and paste_work_anonymous_percent.
WorkBudget& paste_work_budget();

// Who a request's work counts for: its signed-in account when the hook
// names one, else its address (anonymous). Set once at start-up.
using WorkCallerHook = std::function<std::optional<std::string>(const qy::http::Request&)>;
void set_work_account_hook(WorkCallerHook hook);
// Who an anonymous caller is: its address as the body shares count it
// (through a listed proxy, the client it names); unset, the peer's address.
void set_work_address_hook(std::function<std::string(const qy::http::Request&)> hook);
WorkBudget::Caller work_caller(const qy::http::Request& req);

// 503 {"error":"server busy: too much work on whole pastes in flight"} with
// "Retry-After: 2".
qy::http::Response paste_work_busy();

// A share of the server's budget for a request's work on a paste, waiting
// at most bounds().paste_work_wait; the answer when there is none (busy, or
// core::client_gone() once the client left).
std::expected<WorkBudget::Share, qy::http::Response> take_paste_work(const qy::http::Request& req,
                                                                     std::uint64_t bytes);

// Makes `share` at least `bytes` (at most the largest share), for work that
// proves larger once the paste is read (its escaped copy, say): the rest is
// taken while the share is held, waiting as take_paste_work does (what was
// read stays counted meanwhile); the answer when there is no room in time.
std::optional<qy::http::Response> grow_paste_work(const qy::http::Request& req, WorkBudget::Share& share,
                                                  std::uint64_t bytes);

// Bytes html_escape adds to s: at most five for each of & < > " and the
// apostrophe.
std::uint64_t html_escape_growth(std::string_view s);

}  // namespace quillory::core
