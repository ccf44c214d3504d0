#include "lib/http/outbound.hpp"

#include "lib/http/pool.hpp"

namespace qy::http {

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
  pool->give_back();
  pool->sibling()->release();
}

}  // namespace qy::http
