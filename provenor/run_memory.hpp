// The memory bound of a run as a whole: a control group of its own with a
// memory limit, which every process of the run joins before the toolchain
// starts (the helper writes its pid into the group's cgroup.procs through a
// descriptor the service opened, past the run's write confinement).
//
// Where: with cgroup v2, beneath the service's own group once the service
// has moved itself into a leaf "provenor-service" of it and the memory
// controller is on for its children (a delegated group); else with the
// cgroup v1 memory hierarchy, beneath the service's own group there. Where
// neither can be had (no memory controller, no right to make groups), runs
// are bounded only by each process's address space and the process cap,
// and why is kept for the start-up warning.
//
// Discovered once at start; safe from any thread afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qy::provenor {

// One run's group: made with its limit, removed (its processes killed
// first) when destroyed.
class RunGroup {
 public:
  RunGroup(std::filesystem::path dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  ~RunGroup();
  // cgroup.procs, open for writing: the run joins by writing its pid.
  int procs() const { return procs_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The processes the kernel's OOM killer ended in the group so far, as
  // the group's own count says (0 where it keeps none).
  std::uint64_t oom_kills() const;

 private:
  friend class RunMemory;
  std::filesystem::path dir_;
  int procs_ = -1;
  bool v2_;
};

class RunMemory {
 public:
  // Looks for a hierarchy to make run groups in, bounding each at `bytes`.
  static RunMemory discover(std::uint64_t bytes);
  // A RunMemory that makes its groups beneath `parent` (tests).
  static RunMemory beneath(std::filesystem::path parent, bool v2, std::uint64_t bytes);

  bool available() const { return !parent_.empty(); }
  // Why no group can be made (when not available).
  const std::string& why_not() const { return why_not_; }
  // "cgroup v1 memory, beneath /sys/fs/cgroup/memory/…"
  std::string where() const;
  std::uint64_t bytes() const { return bytes_; }

  // A new group for one run, its limit set.
  std::expected<std::unique_ptr<RunGroup>, std::string> make() const;

 private:
  RunMemory() = default;
  std::filesystem::path parent_;
  bool v2_ = false;
  std::uint64_t bytes_ = 0;
  std::string why_not_;
};

}  // namespace qy::provenor
