// Waiting rooms for toolchain work: a first-come, first-served counting
// permit, and one lock per build key. Both waits end early when the waiter's
// caller is gone, so a request whose client hung up leaves the queue. Safe
// from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qy::provenor {

using GoneCheck = std::function<bool()>;

class Permits {
 public:
  explicit Permits(unsigned count) : free_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class Permits;
    explicit Permit(Permits* p) : owner_(p) {}
    Permits* owner_;
  };

  // Waits in arrival order; none when gone() answered true first.
  std::optional<Permit> acquire(const GoneCheck& gone = {});

  unsigned available() const;
  std::size_t waiting() const;

 private:
  void release();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

// One holder per key at a time; an entry lives while held or awaited.
class KeyLocks {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class KeyLocks;
    Guard(KeyLocks* k, std::string key) : owner_(k), key_(std::move(key)) {}
    KeyLocks* owner_;
    std::string key_;
  };

  std::optional<Guard> lock(const std::string& key, const GoneCheck& gone = {});
  // Keys with a holder or a waiter.
  std::size_t entries() const;

 private:
  struct Entry {
    bool held = false;
    unsigned users = 0;
  };
  void unlock(const std::string& key);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> table_;
};

}  // namespace qy::provenor
