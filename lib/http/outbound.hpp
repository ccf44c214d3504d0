// Outbound waits: work that waits on an outside service or a child process
// runs on the server's outbound-wait pool, never on the request pool, so a
// hanging peer cannot starve the quick routes.
//
// Two ways in:
//  - a route registered with RouteOptions{.outbound = true} runs its whole
//    handler on the outbound pool (grows on demand to ServerOptions::
//    outbound_threads, 512 by default). When every thread is taken the
//    request is answered at once with busy_response(): 503, "Retry-After: 1"
//    and {"error":"server busy: too many outside calls in flight"}.
//  - a handler on the request pool that reaches an outside call only
//    sometimes wraps that call in an OutboundWait. While it lives, the
//    request thread counts as one outbound thread and the request pool
//    starts a stand-in thread, so its size for quick handlers stays the
//    same. With OnFull::refuse a full outbound pool throws ServerBusy, which
//    the server answers with busy_response(); with OnFull::wait_here the
//    call simply runs on the request thread (for work already half done,
//    such as the copy of a paste that was just written).
// Outside a server's pools (tests, batch programs) OutboundWait does nothing.
//
// Every outbound call still states its own deadline and reply cap.
//
// Shares and the reserve: a route may name an OutboundShare (RouteOptions::
// anonymous_share); requests the App's outbound-priority check does not
// vouch for (anonymous callers) then hold one of its slots while they run,
// and get busy_response() when all are taken. Such requests also never take
// the last ServerOptions::outbound_reserve threads of the pool, which stay
// for vouched-for callers (signed-in agents, the tool server's self-calls).
// The outside calls of every request on an outbound route stop when its
// client goes away (CancelScope, asked every 50 ms).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

#include "lib/http/response.hpp"

namespace qy::http {

// At most `limit` requests of one class in flight. Thread-safe.
class OutboundShare {
 public:
  explicit OutboundShare(unsigned limit) : limit_(limit) {}
  OutboundShare(const OutboundShare&) = delete;
  OutboundShare& operator=(const OutboundShare&) = delete;

  // A slot while alive; none when the share is full.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : share_(o.share_) { o.share_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (share_) share_->used_.fetch_sub(1);
    }

   private:
    friend class OutboundShare;
    explicit Slot(OutboundShare* s) : share_(s) {}
    OutboundShare* share_;
  };
  std::optional<Slot> take();

  unsigned limit() const { return limit_; }
  unsigned in_use() const { return used_.load(); }

 private:
  const unsigned limit_;
  std::atomic<unsigned> used_{0};
};

// While alive, the lib/http client calls made on this thread that state no
// cancel check of their own stop (failing as cancelled) once `gone` answers
// true. Scopes nest; the innermost counts.
class CancelScope {
 public:
  explicit CancelScope(std::function<bool()> gone);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The calling thread's innermost check, or null.
  static const std::function<bool()>* current();

 private:
  std::function<bool()> gone_;
  const std::function<bool()>* outer_;
};

struct ServerBusy : std::exception {
  const char* what() const noexcept override { return "server busy: too many outside calls in flight"; }
};

// 503 with Retry-After: 1 and the JSON error body.
Response busy_response();

enum class OnFull { refuse, wait_here };

class OutboundWait {
 public:
  explicit OutboundWait(OnFull on_full = OnFull::refuse);
  ~OutboundWait();
  OutboundWait(const OutboundWait&) = delete;
  OutboundWait& operator=(const OutboundWait&) = delete;

  // Whether this thread was handed to the outbound pool (false outside a
  // request pool, on an outbound thread already, or when full with
  // wait_here).
  bool lent() const { return lent_; }

 private:
  void* pool_ = nullptr;
  bool lent_ = false;
};

}  // namespace qy::http
