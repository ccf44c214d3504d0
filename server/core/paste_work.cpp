/*
 * Admits work by the bytes it is expected to hold, so that work in flight stays within one budget.
 * take() grants a Share at once, or queues the caller until room, its own part and its turn allow
 * it, the wait runs out or the client leaves. A Share gives its bytes back when it ends, which
 * wakes the waiters. The counters, the queue and the per-caller map are shared state, touched only
 * under mu_. The request helpers at the end name the caller and turn refusals into responses.
 */
#include "server/core/paste_work.hpp"

#include <malloc.h>

#include <algorithm>

#include "lib/http/server.hpp"
#include "server/core/bounds.hpp"
#include "server/core/client_gone.hpp"

namespace quillory::core {

namespace {
// 16 MiB: releasing a share of this size or more also trims the heap.
constexpr std::uint64_t kTrimAfter = 16u << 20;
}  // namespace

// Dividing before multiplying cannot overflow: 1000 bytes at 25 percent give 10 * 25 = 250. A
// capacity under 100 would give 0, so each part is raised to at least 1. Zero waiters means one
// per usable CPU, but no fewer than four.
WorkBudget::WorkBudget(std::uint64_t bytes, unsigned waiters, Parts parts)
    : capacity_(std::max<std::uint64_t>(1, bytes)),
      max_waiters_(waiters ? waiters : std::max(4u, qy::http::usable_cpus())),
      client_part_(std::max<std::uint64_t>(1, capacity_ / 100 * std::min(parts.client_percent, 100u))),
      anonymous_part_(std::max<std::uint64_t>(1, capacity_ / 100 * std::min(parts.anonymous_percent, 100u))) {}

// Bytes already held go back first, or they would stay counted for good. A null budget_ marks the
// source as empty, so its destructor returns nothing.
WorkBudget::Share& WorkBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    kept_ = o.kept_;
    key_ = std::move(o.key_);
    anonymous_ = o.anonymous_;
    o.budget_ = nullptr;
  }
  return *this;
}

// The sum is later given back in one call under this share's key, so both shares must come from
// the same budget and caller.
void WorkBudget::Share::absorb(Share&& other) {
  if (!other.budget_) return;
  if (!budget_) {
    *this = std::move(other);
    return;
  }
  bytes_ += other.bytes_;
  other.budget_ = nullptr;
}

// While an answer is being kept for, the bytes move to a heap copy that lives until it is written.
// kept_ stops that copy from parking itself again when it is destroyed.
WorkBudget::Share::~Share() {
  if (budget_ && !kept_ && qy::http::keeping_for_answer()) {
    auto held = std::make_shared<Share>(std::move(*this));
    held->kept_ = true;
    qy::http::keep_until_written(std::move(held));
    return;
  }
  release();
}

void WorkBudget::Share::release() {
  if (!budget_) return;
  budget_->give_back(bytes_, key_, anonymous_);
  budget_ = nullptr;
  // Large work leaves free pieces in the allocator's arenas, one per thread
  // group; handed back now, they do not add up over the arenas to more than
  // the budget ever let in at once.
  if (bytes_ >= kTrimAfter) ::malloc_trim(0);
}

// Large work stops at largest_share(), leaving the rest to small work. With capacity 100 and a
// largest share of 75, 70 in use admits 10 small bytes but not 10 large ones. Call with mu_ held.
bool WorkBudget::room(std::uint64_t bytes, bool small) const {
  return used_ + bytes <= (small ? capacity_ : largest_share());
}

bool WorkBudget::within_parts(std::uint64_t bytes, bool small, const Caller& c) const {
  // A growing request already holds bytes under its key; held to the part, it could wait for its
  // own release.
  if (c.key.empty() || c.grows) return true;
  // A caller with nothing in flight may take one share whatever its size.
  if (auto it = clients_.find(c.key); it != clients_.end() && it->second.bytes > 0 &&
                                      it->second.bytes + bytes > client_part_)
    return false;
  // Small work is bounded by its own part of the budget: anonymous large
  // work never keeps a small page from a caller who holds nothing.
  return !c.anonymous || small || anonymous_used_ == 0 || anonymous_used_ + bytes <= anonymous_part_;
}

// Size class and ticket are fixed on entry; small and large work queue in separate lines, so
// neither waits for the other's turn.
std::expected<WorkBudget::Share, WorkBudget::Refusal> WorkBudget::take(std::uint64_t bytes,
                                                                       std::chrono::milliseconds wait,
                                                                       const std::function<bool()>& gone,
                                                                       const Caller& caller) {
  const bool small = bytes <= small_share();
  // Without the upper limit an oversized request could never fit, even in an idle budget; a
  // request for 0 counts as 1.
  bytes = std::clamp<std::uint64_t>(bytes, 1, small ? capacity_ : largest_share());
  // What this request kept of its earlier stages goes before it waits for
  // more: it must not wait on itself.
  qy::http::drop_kept();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // First in its line among the callers that their own parts let go: one
  // waiting only for its own work to end stands before nobody.
  auto may_go = [&] {
    // The queue is in ticket order, so the walk sees only earlier arrivals. A caller not queued
    // yet meets no ticket of its own and checks them all.
    for (const auto& w : queue_) {
      if (w.ticket == ticket) break;
      if (w.small == small && within_parts(w.bytes, w.small, *w.caller)) return false;
    }
    return room(bytes, small) && within_parts(bytes, small, caller);
  };
  auto grant = [&] {
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    if (!caller.key.empty()) clients_[caller.key].bytes += bytes;
    if (caller.anonymous) anonymous_used_ += bytes;
    return Share(this, bytes, caller);
  };
  if (may_go()) return grant();
  std::size_t in_line = 0;
  for (const auto& w : queue_) in_line += w.small == small;
  // This lookup may create an entry, which a refusal below has to erase again if it holds nothing.
  Held* mine = caller.key.empty() ? nullptr : &clients_[caller.key];
  if (wait.count() <= 0 || in_line >= max_waiters_ || (mine && mine->waiting >= client_waiters())) {
    if (mine && mine->bytes == 0 && mine->waiting == 0) clients_.erase(caller.key);
    return std::unexpected(Refusal::busy);
  }
  // The waiter points at the caller's argument, which stays valid because every return below
  // leaves the queue first.
  queue_.push_back(Waiter{ticket, bytes, small, &caller});
  if (mine) ++mine->waiting;
  auto leave_queue = [&] {
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
    if (!caller.key.empty()) {
      // Looked up afresh, since the map may have changed while the lock was released. The entry
      // still exists: give_back keeps it while waiting is above 0.
      auto it = clients_.find(caller.key);
      --it->second.waiting;
      if (it->second.bytes == 0 && it->second.waiting == 0) clients_.erase(it);
    }
    // The next in line may go now that this one no longer stands before it.
    cv_.notify_all();
  };
  for (;;) {
    // Tested before the deadline, so room freed at the last moment is still granted.
    if (may_go()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      leave_queue();
      return std::unexpected(Refusal::busy);
    }
    // Waking at least every 20 ms lets gone() be polled even when nothing is released.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
    if (gone) {
      // Asked without the lock: it polls the client's socket.
      lk.unlock();
      const bool left = gone();
      lk.lock();
      if (left) {
        leave_queue();
        return std::unexpected(Refusal::gone);
      }
    }
  }
  // Leaving may erase the caller's entry and grant() then makes it anew; the lock is held across
  // both.
  leave_queue();
  return grant();
}

// Counting releases keeps a spurious wake, or a waiter leaving the queue, from ending the wait
// early.
void WorkBudget::await_release(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  const std::uint64_t seen = releases_;
  cv_.wait_for(lk, wait, [&] { return releases_ != seen; });
}

// Takes exactly what grant() added. All waiters are woken because each tests its own conditions,
// and a single wake could reach one that still cannot go.
void WorkBudget::give_back(std::uint64_t bytes, const std::string& key, bool anonymous) {
  std::lock_guard lk(mu_);
  ++releases_;
  used_ -= bytes;
  if (anonymous) anonymous_used_ -= bytes;
  if (!key.empty())
    if (auto it = clients_.find(key); it != clients_.end()) {
      it->second.bytes -= bytes;
      if (it->second.bytes == 0 && it->second.waiting == 0) clients_.erase(it);
    }
  cv_.notify_all();
}

std::uint64_t WorkBudget::in_flight() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::uint64_t WorkBudget::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

// The bounds are read once, on the first call.
WorkBudget& paste_work_budget() {
  static WorkBudget* budget =
      new WorkBudget(bounds().paste_work, 0,
                     {static_cast<unsigned>(bounds().paste_work_client_percent),
                      static_cast<unsigned>(bounds().paste_work_anonymous_percent)});
  return *budget;
}

namespace {
WorkCallerHook& account_hook() {
  static WorkCallerHook hook;
  return hook;
}
std::function<std::string(const qy::http::Request&)>& address_hook() {
  static std::function<std::string(const qy::http::Request&)> hook;
  return hook;
}
}  // namespace

void set_work_account_hook(WorkCallerHook hook) { account_hook() = std::move(hook); }
void set_work_address_hook(std::function<std::string(const qy::http::Request&)> hook) {
  address_hook() = std::move(hook);
}

// The prefixes keep an account and an address with the same text apart. An in-process request gets
// an empty key, which exempts it from the per-caller parts but not from the total.
WorkBudget::Caller work_caller(const qy::http::Request& req) {
  if (const auto& hook = account_hook())
    if (auto account = hook(req)) return {"account " + *account, false};
  if (req.peer_address.empty()) return {};  // built in-process
  const auto& address = address_hook();
  return {"address " + (address ? address(req) : req.peer_address), true};
}

qy::http::Response paste_work_busy() {
  qy::http::Response r =
      qy::http::Response::json(503, R"({"error":"server busy: too much work on whole pastes in flight"})");
  r.set_header("Retry-After", "2");
  return r;
}

namespace {

std::expected<WorkBudget::Share, qy::http::Response> take_for(const qy::http::Request& req, std::uint64_t bytes,
                                                              bool grows) {
  const auto wait = std::chrono::seconds(bounds().paste_work_wait_seconds);
  WorkBudget::Caller caller = work_caller(req);
  caller.grows = grows;
  auto share = paste_work_budget().take(bytes, wait, [&req] { return req.peer_gone(); }, caller);
  if (share) return std::move(*share);
  return std::unexpected(share.error() == WorkBudget::Refusal::gone ? client_gone() : paste_work_busy());
}

}  // namespace

std::expected<WorkBudget::Share, qy::http::Response> take_paste_work(const qy::http::Request& req,
                                                                     std::uint64_t bytes) {
  return take_for(req, bytes, false);
}

// Only the difference is taken: holding 30 and wanting 100 with a largest share of 75 asks for 45.
// On refusal the share keeps what it had.
std::optional<qy::http::Response> grow_paste_work(const qy::http::Request& req, WorkBudget::Share& share,
                                                  std::uint64_t bytes) {
  const std::uint64_t want = std::min(bytes, paste_work_budget().largest_share());
  if (share.bytes() >= want) return std::nullopt;
  auto more = take_for(req, want - share.bytes(), true);
  if (!more) return std::move(more.error());
  share.absorb(std::move(*more));
  return std::nullopt;
}

// An upper bound: five extra bytes fit the longest usual entity, &quot;, while &lt; adds only
// three. For "a<b" it returns 5.
std::uint64_t html_escape_growth(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') ? 5 : 0;
  return n;
}

}  // namespace quillory::core
