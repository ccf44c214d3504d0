// The disk bound of a run's folder as a whole. As root, each run's folder
// is a file system of its own (tmpfs) of the bound's size and file count,
// mounted by the service before the run starts and unmounted when the
// folder goes: a write past it fails at once (ENOSPC), whatever the run
// does with links, holes or files it unlinked while holding them open, and
// the service ends the run when it finds it full. Its pages are memory, so
// they count against the run's memory bound too. Without root no file
// system can be mounted for the service's own view, and why is kept for
// the banner: each file is then bounded by the file-size limit alone.
//
// Discovered once at start; safe from any thread afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qy::provenor {

// Files and folders a run's file system holds at most.
inline constexpr std::uint64_t kRunEntries = 65536;

class RunDisk {
 public:
  // Tries a mount in `probe_beneath` (the work directory); available when
  // one could be made there and removed again.
  static RunDisk discover(std::uint64_t bytes, const std::filesystem::path& probe_beneath);
  // A RunDisk that mounts without a probe (tests), or one that never does.
  static RunDisk mounting(std::uint64_t bytes);
  static RunDisk none(std::uint64_t bytes, std::string why);

  bool available() const { return available_; }
  const std::string& why_not() const { return why_not_; }
  std::uint64_t bytes() const { return bytes_; }

  // Mounts the bounded file system on the empty folder `at`, its root
  // owned by uid:gid with mode 0700.
  std::expected<void, std::string> mount_on(const std::filesystem::path& at, uid_t uid, gid_t gid) const;
  // "the run was stopped: …" when the file system at `at` has no block or
  // no file left; empty otherwise.
  std::string stopped_at(const std::filesystem::path& at) const;

 private:
  RunDisk() = default;
  std::uint64_t bytes_ = 0;
  bool available_ = false;
  std::string why_not_;
};

// Whether the folder open as `fd` is the root of a file system mounted on
// a folder of `parent` (a run's, left by a service that was killed).
bool is_mount_root(int parent, int fd);
// Detaches the file system mounted at `at`, following no link; what it
// holds goes with the last descriptor of it.
void unmount(const std::filesystem::path& at);

}  // namespace qy::provenor
