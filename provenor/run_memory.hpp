// The bounds of a run as a whole: its memory, and its processes, each in a
// control group of its own that every process of the run joins before the
// toolchain starts (the helper writes its pid into each group's
// cgroup.procs through a descriptor the service opened, past the run's
// write confinement). The kernel keeps the account of each: the OOM kills
// of the memory group, the forks the pids group refused.
//
// Memory: with cgroup v2, beneath the service's own group once the service
// has moved itself into a leaf "provenor-service" of it and the memory
// controller is on for its children (a delegated group); else with the
// cgroup v1 memory hierarchy, beneath the service's own group there. Where
// neither can be had (no memory controller, no right to make groups), runs
// are bounded only by each process's address space and the process cap,
// and why is kept for the start-up warning.
//
// Processes: with cgroup v2, the same group, where the delegated group has
// the pids controller too; else with the cgroup v1 pids hierarchy, a group
// of the same name beneath the service's own group there. Where neither can
// be had, the run's user's process limit is the bound, of which the kernel
// keeps no account.
//
// Discovered once at start; safe from any thread afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qy::provenor {

// The count after `key` in a control file of "key count" lines
// (memory.events, memory.oom_control, pids.events); 0 where it has none.
std::uint64_t event_count(const std::filesystem::path& file, std::string_view key);

// One run's groups: made with their limits, removed (their processes
// killed first) when destroyed.
class RunGroup {
 public:
  // One group of a hierarchy.
  struct Part {
    std::filesystem::path dir;  // empty: none
    bool v2 = false;
    int procs = -1;
  };

  RunGroup() = default;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  ~RunGroup();
  // cgroup.procs of the memory group, open for writing (-1: none): the run
  // joins by writing its pid.
  int procs() const { return memory_.procs; }
  // cgroup.procs of a pids group apart from it (cgroup v1; -1: none, or
  // the memory group is the pids group too).
  int pids_procs() const { return pids_.procs; }
  const std::filesystem::path& dir() const { return memory_.dir; }
  // Whether a pids group bounds the run's processes.
  bool counts_processes() const { return counts_processes_; }
  // The processes the kernel's OOM killer ended in the group so far, as
  // the group's own count says (0 where it keeps none).
  std::uint64_t oom_kills() const;
  // The new processes (threads too) the kernel refused the run at its own
  // pids.max so far: 0 where no pids group bounds it, or where the group's
  // peak (pids.peak, where the kernel keeps it) never reached its bound, so
  // that a bound of a group above it refused them.
  std::uint64_t refused_forks() const;

 private:
  friend class RunMemory;
  Part memory_, pids_;
  bool counts_processes_ = false;
  std::uint64_t pids_max_ = 0;
};

class RunMemory {
 public:
  // Looks for hierarchies to make run groups in, bounding each run at
  // `bytes` and at `processes`.
  static RunMemory discover(std::uint64_t bytes, std::uint64_t processes);
  // A RunMemory that makes its memory groups beneath `parent` (tests).
  static RunMemory beneath(std::filesystem::path parent, bool v2, std::uint64_t bytes);

  bool available() const { return !parent_.empty(); }
  // Why no group can be made (when not available).
  const std::string& why_not() const { return why_not_; }
  // "cgroup v1 memory, beneath /sys/fs/cgroup/memory/…"
  std::string where() const;
  std::uint64_t bytes() const { return bytes_; }

  // Whether each run's processes are bounded by a pids group.
  bool counts_processes() const { return !pids_parent_.empty(); }
  const std::string& processes_why_not() const { return pids_why_not_; }
  // "cgroup v1 pids, beneath /sys/fs/cgroup/pids"
  std::string processes_where() const;
  std::uint64_t processes() const { return processes_; }

  // New groups for one run, their limits set: its memory group where
  // available, its pids group where available.
  std::expected<std::unique_ptr<RunGroup>, std::string> make() const;

 private:
  RunMemory() = default;
  std::filesystem::path parent_;
  bool v2_ = false;
  std::uint64_t bytes_ = 0;
  std::string why_not_;
  // Where pids groups go: parent_ itself when the memory groups bound
  // processes too (cgroup v2).
  std::filesystem::path pids_parent_;
  bool pids_v2_ = false;
  std::uint64_t processes_ = 0;
  std::string pids_why_not_;
};

}  // namespace qy::provenor
