// The run filter in a child of the test: what it refuses, with which error,
// and what it leaves alone.
#include "provenor/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

// Each row is one call made in a forked child under the filter. The child's exit status carries
// the errno back, and the parent compares it with want. The parent itself stays unfiltered, so it
// can go on forking and inspect the file at the end.
TEST(RunFilter, RefusesKeysModesOwnersTimesAttributesAndSetId) {
  qy::testing::TempDir dir;
  const std::string file = (dir.path() / "file").string();
  const std::string setid = (dir.path() / "setid").string();
  qy::testing::put(file, "x");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  struct Row {
    const char* what;
    int want;  // the errno, 0 for allowed
  };
  // Some rows mark the edges: create 0755 passes where 04755 and 02755 are refused, and an open
  // that carries 04755 passes when O_CREAT is absent, since it makes no file.
  const Row rows[] = {
      {"chmod", EPERM},    {"fchmod", EPERM},   {"fchmodat", EPERM},  {"chown", EPERM},  {"fchownat", EPERM},
      {"utimensat", EPERM}, {"setxattr", EPERM}, {"removexattr", EPERM}, {"setflags", EPERM}, {"add_key", ENOSYS},
      {"keyctl", ENOSYS},  {"create 04755", EPERM}, {"create 02755", EPERM}, {"mknod 04644", EPERM},
      {"userfaultfd", EPERM}, {"userfaultfd user mode only", EPERM}, {"ioctl USERFAULTFD_IOC_NEW", EPERM},
      {"create 0755", 0},  {"write", 0},       {"ioctl FIONREAD", 0}, {"open 04755 without O_CREAT", 0},
  };
  // Each row in a child of its own: the filter stays with the process.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit 200 marks a failed setup. The exit that ends the child yields 0 to 199 and no row
      // wants 200, so the two can't be confused. _exit also skips destructors, which leaves dir to
      // the parent.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || qy::provenor::install_run_filter() != 0) ::_exit(200);
      const std::string w = row.what;
      // Opened with the filter already in place, so a plain read-write open has to pass too. With
      // fd at -1 the write row would exit with EBADF instead of 0.
      int fd = ::open(file.c_str(), O_RDWR);
      long rc = 0;
      timespec times[2] = {{0, 0}, {0, 0}};
      // The openat row further down makes the raw syscall because the library's open wrapper
      // passes a mode on only with flags that create a file.
      if (w == "chmod") rc = ::chmod(file.c_str(), 0600);
      else if (w == "fchmod") rc = ::fchmod(fd, 0600);
      else if (w == "fchmodat") rc = ::fchmodat(AT_FDCWD, file.c_str(), 0600, 0);
      else if (w == "chown") rc = ::chown(file.c_str(), ::getuid(), ::getgid());
      else if (w == "fchownat") rc = ::fchownat(AT_FDCWD, file.c_str(), ::getuid(), ::getgid(), 0);
      else if (w == "utimensat") rc = ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      else if (w == "setxattr") rc = ::setxattr(file.c_str(), "user.x", "1", 1, 0);
      else if (w == "removexattr") rc = ::removexattr(file.c_str(), "user.x");
      else if (w == "setflags") {
        int flags = 0;
        rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      } else if (w == "add_key") rc = ::syscall(SYS_add_key, "user", "k", "v", 1, -4L);
      else if (w == "keyctl") rc = ::syscall(SYS_keyctl, 0L, -4L, 0L);
      else if (w == "create 04755") rc = ::open(setid.c_str(), O_CREAT | O_WRONLY, 04755);
      else if (w == "create 02755") rc = ::openat(AT_FDCWD, setid.c_str(), O_CREAT | O_WRONLY, 02755);
      else if (w == "mknod 04644") rc = ::mknod(setid.c_str(), S_IFREG | 04644, 0);
      else if (w == "create 0755") rc = ::open(setid.c_str(), O_CREAT | O_WRONLY, 0755);
      else if (w == "write") rc = ::write(fd, "y", 1);
      else if (w == "userfaultfd") rc = ::syscall(SYS_userfaultfd, O_CLOEXEC);
      // UFFD_USER_MODE_ONLY
      else if (w == "userfaultfd user mode only") rc = ::syscall(SYS_userfaultfd, O_CLOEXEC | 1);
      // USERFAULTFD_IOC_NEW, on any descriptor: the filter answers first.
      else if (w == "ioctl USERFAULTFD_IOC_NEW") rc = ::ioctl(fd, 0xAA00, O_CLOEXEC);
      else if (w == "open 04755 without O_CREAT") rc = ::syscall(SYS_openat, AT_FDCWD, file.c_str(), O_RDONLY, 04755);
      else if (w == "ioctl FIONREAD") {
        int n = 0;
        rc = ::ioctl(fd, FIONREAD, &n);
      }
      ::_exit(rc >= 0 ? 0 : errno > 0 && errno < 200 ? errno : 199);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    // A child killed by a signal fails here, so a refusal has to come back as an error and not end
    // the process. EPERM, for one, arrives as status 1.
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), row.want);
  }
  // Only the mode is compared, because the allowed write row changes the content from x to y.
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace
