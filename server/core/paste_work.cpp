#include "server/core/paste_work.hpp"

#include <malloc.h>

#include <algorithm>

#include "lib/http/server.hpp"
#include "server/core/bounds.hpp"
#include "server/core/client_gone.hpp"

namespace quillory::core {

namespace {
constexpr std::uint64_t kTrimAfter = 16u << 20;
}  // namespace

WorkBudget::WorkBudget(std::uint64_t bytes, unsigned waiters)
    : capacity_(std::max<std::uint64_t>(1, bytes)),
      max_waiters_(waiters ? waiters : std::max(4u, qy::http::usable_cpus())) {}

WorkBudget::Share& WorkBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    kept_ = o.kept_;
    o.budget_ = nullptr;
  }
  return *this;
}

void WorkBudget::Share::absorb(Share&& other) {
  if (!other.budget_) return;
  if (!budget_) {
    *this = std::move(other);
    return;
  }
  bytes_ += other.bytes_;
  other.budget_ = nullptr;
}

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
  budget_->give_back(bytes_);
  budget_ = nullptr;
  // Large work leaves free pieces in the allocator's arenas, one per thread
  // group; handed back now, they do not add up over the arenas to more than
  // the budget ever let in at once.
  if (bytes_ >= kTrimAfter) ::malloc_trim(0);
}

std::expected<WorkBudget::Share, WorkBudget::Refusal> WorkBudget::take(std::uint64_t bytes,
                                                                       std::chrono::milliseconds wait,
                                                                       const std::function<bool()>& gone) {
  bytes = std::clamp<std::uint64_t>(bytes, 1, capacity_);
  // What this request kept of its earlier stages goes before it waits for
  // more: it must not wait on itself.
  qy::http::drop_kept();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(mu_);
  const bool room_now = queue_.empty() && used_ + bytes <= capacity_;
  if (!room_now && (wait.count() <= 0 || queue_.size() >= max_waiters_)) return std::unexpected(Refusal::busy);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto leave_queue = [&] {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // The next in line may fit now that this one no longer stands before it.
    cv_.notify_all();
  };
  for (;;) {
    if (queue_.front() == ticket && used_ + bytes <= capacity_) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      leave_queue();
      return std::unexpected(Refusal::busy);
    }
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
  queue_.pop_front();
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  cv_.notify_all();
  return Share(this, bytes);
}

void WorkBudget::give_back(std::uint64_t bytes) {
  std::lock_guard lk(mu_);
  used_ -= bytes;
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

WorkBudget& paste_work_budget() {
  static WorkBudget* budget = new WorkBudget(bounds().paste_work);
  return *budget;
}

qy::http::Response paste_work_busy() {
  qy::http::Response r =
      qy::http::Response::json(503, R"({"error":"server busy: too much work on whole pastes in flight"})");
  r.set_header("Retry-After", "2");
  return r;
}

std::expected<WorkBudget::Share, qy::http::Response> take_paste_work(const qy::http::Request& req,
                                                                     std::uint64_t bytes) {
  const auto wait = std::chrono::seconds(bounds().paste_work_wait_seconds);
  auto share = paste_work_budget().take(bytes, wait, [&req] { return req.peer_gone(); });
  if (share) return std::move(*share);
  return std::unexpected(share.error() == WorkBudget::Refusal::gone ? client_gone() : paste_work_busy());
}

std::optional<qy::http::Response> HeldWork::cover(std::uint64_t total) {
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  while (covered_ < total) {
    auto share = take_paste_work(req_, per_byte_ * kStep);
    if (!share) return std::move(share.error());
    shares_.push_back(std::move(*share));
    covered_ += kStep;
  }
  return std::nullopt;
}

std::optional<qy::http::Response> grow_paste_work(const qy::http::Request& req, WorkBudget::Share& share,
                                                  std::uint64_t bytes) {
  const std::uint64_t want = std::min(bytes, paste_work_budget().capacity());
  if (share.bytes() >= want) return std::nullopt;
  auto more = take_paste_work(req, want - share.bytes());
  if (!more) return std::move(more.error());
  share.absorb(std::move(*more));
  return std::nullopt;
}

std::uint64_t html_escape_growth(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') ? 5 : 0;
  return n;
}

}  // namespace quillory::core
