/*
 * Holds requests back until they may use the toolchain, by a counted permit or by a lock on a key.
 * Both waits sleep on a condition variable in slices of kGonePoll, because a caller that goes away
 * wakes nobody. The returned guard gives its hold back when destroyed, so it must not outlive the
 * object it came from.
 */
#include "provenor/permits.hpp"

#include <algorithm>
#include <chrono>

namespace qy::provenor {

namespace {
// How often a waiter asks whether its caller is still there.
constexpr std::chrono::milliseconds kGonePoll{50};
}  // namespace

Permits::Permit::~Permit() {
  if (owner_) owner_->release();
}

// The gone check runs with mu_ held, so it must not call back into this object.
std::optional<Permits::Permit> Permits::acquire(const GoneCheck& gone) {
  std::unique_lock lk(mu_);
  std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  // A free permit is not enough: only the front ticket may take it, so a newcomer cannot overtake.
  while (!(free_ > 0 && queue_.front() == ticket)) {
    if (gone && gone()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();
      return std::nullopt;
    }
    cv_.wait_for(lk, kGonePoll);
  }
  queue_.pop_front();
  --free_;
  // With two permits free, the next ticket can go on at once now that it is at the front.
  cv_.notify_all();
  return Permit(this);
}

void Permits::release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_all();
}

unsigned Permits::available() const {
  std::lock_guard lk(mu_);
  return free_;
}

std::size_t Permits::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

KeyLocks::Guard::~Guard() {
  if (owner_) owner_->unlock(key_);
}

std::optional<KeyLocks::Guard> KeyLocks::lock(const std::string& key, const GoneCheck& gone) {
  std::unique_lock lk(mu_);
  auto it = table_.try_emplace(key).first;
  // Counted before waiting, so the entry, and with it the iterator, survives the holder's unlock.
  ++it->second.users;
  while (it->second.held) {
    if (gone && gone()) {
      if (--it->second.users == 0) table_.erase(it);
      return std::nullopt;
    }
    cv_.wait_for(lk, kGonePoll);
  }
  it->second.held = true;
  return Guard(this, key);
}

void KeyLocks::unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(key);
    if (it != table_.end()) {
      it->second.held = false;
      if (--it->second.users == 0) table_.erase(it);
    }
  }
  cv_.notify_all();
}

std::size_t KeyLocks::entries() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace qy::provenor
