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
#pragma once

#include <exception>

#include "lib/http/response.hpp"

namespace qy::http {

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
