// What keeps a run's code from the host beyond its writes: a network
// namespace of its own (no TCP or UDP to any address, no abstract Unix
// socket of the host), an IPC namespace of its own, Unix sockets only
// beneath its folder, no signal to a process outside its tree (Landlock),
// the syscall filter of syscall_filter.hpp (no keyring, no change of a
// file's mode, owner, times or attributes, nothing set-id) and, while we
// are root, a user id of its own. The toolchain is started through this program itself
// (`provenor --run-confined …`), which takes these on between lib/proc's
// start and the toolchain's exec, and says on descriptor 3 why it could not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/proc/proc.hpp"
#include "provenor/run_disk.hpp"
#include "provenor/run_memory.hpp"

namespace qy::provenor {

inline constexpr std::string_view kConfineArg = "--run-confined";

// How a run is confined: through which program (this service's own file)
// and, while we are root, as whom.
struct Confine {
  std::string helper;
  std::optional<qy::proc::Identity> user;
  // Where each run gets groups of its own that bound its memory and its
  // processes (none: nowhere).
  std::shared_ptr<const RunMemory> memory;
  // Whether the run's folder is a file system of its own (run_disk.hpp),
  // watched while it runs.
  std::shared_ptr<const RunDisk> disk;
};

// The helper's part, for main(): argv is {program, kConfineArg, uid, gid,
// folder, address space, groups, path, argv0, args...} ("-" for uid and
// gid: ours; for the address space: no limit of its own; for the groups:
// none, else the descriptors of the run's groups' cgroup.procs to join
// first, "4" the memory group's and "5" the pids group's, comma-separated).
// Never returns.
[[noreturn]] void run_confined(int argc, char** argv);

// Our part: `inner` as a command of the helper, which reports on the write
// end of `report` (the child's descriptor 3) and, given a `group` and a
// `pids_group` (cgroup.procs of a RunGroup's groups), joins them before
// anything else. The address-space limit is the helper's to set, just
// before the toolchain starts.
std::expected<qy::proc::Command, std::string> confined(const qy::proc::Command& inner, const Confine& how,
                                                       const std::filesystem::path& folder, int report,
                                                       int group = -1, int pids_group = -1);

// What the helper said on the read end of its report pipe once it ended:
// none when it started the toolchain (or said nothing).
std::optional<std::string> confine_failure(int report);

// The user ids of runs, taken from a configured range: each run takes an id
// that no account or group names, no process runs as and no other run of
// ours holds, and gives it back when it is done. Safe from any thread.
class BuildIds {
 public:
  BuildIds(uid_t first, uid_t last) : first_(first), last_(last), next_(first) {}
  BuildIds(const BuildIds&) = delete;
  BuildIds& operator=(const BuildIds&) = delete;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    uid_t id() const { return id_; }

   private:
    friend class BuildIds;
    Lease(BuildIds* owner, uid_t id) : owner_(owner), id_(id) {}
    BuildIds* owner_;
    uid_t id_;
  };

  // Error: "no free build id in --build-ids FIRST-LAST".
  std::expected<Lease, std::string> take();

 private:
  std::mutex m_;
  std::set<uid_t> held_;
  uid_t first_, last_, next_;
};

// Every user id a process runs as (real, effective, saved or file-system).
std::set<uid_t> running_uids();

}  // namespace qy::provenor
