/*
 * Gives a run's folder a tmpfs of limited size and tells when it is full. discover settles once
 * whether mounting works by making a real mount on a temporary folder, and keeps the reason if it
 * does not. After that mount_on sets up a folder, stopped_at is asked while the run goes on, and
 * unmount takes the file system away.
 */
#include "provenor/run_disk.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/text/text.hpp"

namespace qy::provenor {

namespace {

std::string shown(const std::filesystem::path& p) { return qy::text::utf8_lossy(p.string()); }

// Whole MiB, rounded down: 1572864 bytes show as "1 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

RunDisk RunDisk::mounting(std::uint64_t bytes) {
  RunDisk d;
  d.bytes_ = bytes;
  d.available_ = true;
  return d;
}

RunDisk RunDisk::none(std::uint64_t bytes, std::string why) {
  RunDisk d;
  d.bytes_ = bytes;
  d.why_not_ = std::move(why);
  return d;
}

RunDisk RunDisk::discover(std::uint64_t bytes, const std::filesystem::path& probe_beneath) {
  if (::geteuid() != 0) return none(bytes, "a file system of its own for each run needs root");
  std::string pattern = (probe_beneath / "disk-probe.XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on pattern names the folder that was made.
  if (!::mkdtemp(pattern.data())) return none(bytes, shown(pattern) + ": " + qy::text::last_os_error());
  RunDisk d = mounting(bytes);
  if (auto made = d.mount_on(pattern, ::geteuid(), ::getegid()); !made) {
    // The mount's own error becomes why_not. With no mount made there is nothing to detach, and
    // only the folder is left to remove.
    d = none(bytes, made.error());
  } else {
    unmount(pattern);
  }
  ::rmdir(pattern.c_str());
  return d;
}

std::expected<void, std::string> RunDisk::mount_on(const std::filesystem::path& at, uid_t uid, gid_t gid) const {
  // Sizes round up to whole pages; the bound is at least one.
  const std::string options = "size=" + std::to_string(bytes_ < 4096 ? 4096 : bytes_) +
                              ",nr_inodes=" + std::to_string(kRunEntries) + ",mode=0700,uid=" +
                              std::to_string(uid) + ",gid=" + std::to_string(gid);
  // Set-id bits and device nodes have no effect on this file system.
  if (::mount("provenor-run", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected("mount a file system of " + mib(bytes_) + " on " + shown(at) + ": " +
                           qy::text::last_os_error());
  return {};
}

std::string RunDisk::stopped_at(const std::filesystem::path& at) const {
  struct statvfs st {};
  // A failed query gives the same empty answer as a folder with room left, so it does not end a
  // run.
  if (::statvfs(at.c_str(), &st) != 0) return {};
  // Blocks are looked at before files: when both have run out, the disk bound is the one named.
  if (st.f_bavail == 0)
    return "the run was stopped: its folder reached the disk bound of " + mib(bytes_) + " (--max-disk)";
  if (st.f_favail == 0)
    return "the run was stopped: its folder reached the bound of " + std::to_string(kRunEntries) +
           " files and folders a run may make";
  return {};
}

// A mounted root has another device number than the folder above it, while a plain subfolder
// shares it. If either fstat fails the answer is false.
bool is_mount_root(int parent, int fd) {
  struct stat up {}, self {};
  return ::fstat(parent, &up) == 0 && ::fstat(fd, &self) == 0 && up.st_dev != self.st_dev;
}

// Detaching works even while files in it are still open. The result is dropped, so a failure goes
// unreported.
void unmount(const std::filesystem::path& at) { (void)::umount2(at.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW); }

}  // namespace qy::provenor
