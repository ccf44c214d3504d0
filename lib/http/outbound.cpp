/*
 * Counts and lends out capacity for outside calls: share slots by an atomic counter, cancel checks
 * by a thread-local chain of scopes, and request threads by a reservation in the sibling pool.
 */
#include "lib/http/outbound.hpp"

#include "lib/http/pool.hpp"

namespace qy::http {

std::optional<OutboundShare::Slot> OutboundShare::take() {
  unsigned n = used_.load();
  do {
    // A failed exchange reloads n, so the limit is tested again on each try and used_ cannot pass
    // it.
    if (n >= limit_) return std::nullopt;
  } while (!used_.compare_exchange_weak(n, n + 1));
  return Slot(this);
}

namespace {
thread_local const std::function<bool()>* current_cancel = nullptr;
}

CancelScope::CancelScope(std::function<bool()> gone) : gone_(std::move(gone)), outer_(current_cancel) {
  current_cancel = &gone_;
}

CancelScope::~CancelScope() { current_cancel = outer_; }

const std::function<bool()>* CancelScope::current() { return current_cancel; }

Response busy_response() {
  Response r = Response::json(503, R"({"error":"server busy: too many outside calls in flight"})");
  r.set_header("Retry-After", "1");
  return r;
}

OutboundWait::OutboundWait(OnFull on_full) {
  auto* pool = detail::Pool::current();
  // Only a request-pool thread is lent; an outbound thread already is one.
  if (!pool || pool->growing() || !pool->sibling()) return;
  if (!pool->sibling()->reserve()) {
    if (on_full == OnFull::refuse) throw ServerBusy{};
    return;
  }
  pool->lend();
  pool_ = pool;
  lent_ = true;
}

OutboundWait::~OutboundWait() {
  if (!lent_) return;
  auto* pool = static_cast<detail::Pool*>(pool_);
  // Mirrors the constructor: one thread of this pool is marked to retire, then the sibling's slot
  // is freed.
  pool->give_back();
  pool->sibling()->release();
}

}  // namespace qy::http
