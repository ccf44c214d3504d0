// A fixed number of slots for work that costs a CPU for a while (a QR
// split, an archive extraction): a caller takes a slot or is refused at
// once, and answers "busy" rather than queue behind the others.
//
//   static core::SlotGate gate(core::SlotGate::per_cpu());
//   core::SlotGate::Slot slot(gate);
//   if (!slot) return busy();
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>

#include "lib/http/server.hpp"
namespace quillory::core {

class SlotGate {
 public:
  // Zero counts as one.
  explicit SlotGate(unsigned slots) : slots_(std::max(1u, slots)) {}
  SlotGate(const SlotGate&) = delete;
  SlotGate& operator=(const SlotGate&) = delete;

  // One slot per CPU the machine reports.
  static unsigned per_cpu() { return std::max(1u, qy::http::usable_cpus()); }

  unsigned slots() const { return slots_; }
  bool try_enter() {
    unsigned busy = busy_.load();
    while (busy < slots_)
      if (busy_.compare_exchange_weak(busy, busy + 1)) return true;
    return false;
  }
  void leave() { busy_.fetch_sub(1); }

  // Holds a slot for its lifetime, when one was free.
  class Slot {
   public:
    explicit Slot(SlotGate& gate) : gate_(gate), held_(gate.try_enter()) {}
    ~Slot() {
      if (held_) gate_.leave();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return held_; }

   private:
    SlotGate& gate_;
    bool held_;
  };

 private:
  const unsigned slots_;
  std::atomic<unsigned> busy_{0};
};

}  // namespace quillory::core
