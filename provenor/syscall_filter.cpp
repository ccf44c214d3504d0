#include "provenor/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qy::provenor {

namespace {

// Calls newer than the headers we build with; the numbers are the same on
// every architecture.
constexpr std::uint32_t kFchmodat2 = 452;
constexpr std::uint32_t kSetxattrat = 463;
constexpr std::uint32_t kRemovexattrat = 466;
constexpr std::uint32_t kFileSetattr = 469;
// USERFAULTFD_IOC_NEW, _IO(0xAA, 0x00): a descriptor from /dev/userfaultfd.
constexpr std::uint32_t kUserfaultfdNew = 0xAA00;

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the run filter knows no other architecture"
#endif

// The low 32 bits of a call's argument.
constexpr std::uint32_t arg_low(int k) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * k + 4);
#else
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * k);
#endif
}

constexpr std::uint32_t refuse(int e) { return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(e) & SECCOMP_RET_DATA); }

struct Program {
  std::vector<sock_filter> code;
  void op(std::uint16_t code_, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
    code.push_back(sock_filter{code_, jt, jf, k});
  }
  // The call `nr` answered with `action`.
  void answer(long nr, std::uint32_t action) {
    op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1);
    op(BPF_RET | BPF_K, action);
  }
  // The call `nr` refused when argument k holds bits of mask, else allowed.
  void refuse_bits(long nr, int k, std::uint32_t mask) {
    op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 4);
    op(BPF_LD | BPF_W | BPF_ABS, arg_low(k));
    op(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1);
    op(BPF_RET | BPF_K, refuse(EPERM));
    op(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  // The same, looked at only when argument `flags` holds bits of `when`
  // (an open's mode means something only when it makes a file).
  void refuse_bits_when(long nr, int flags, std::uint32_t when, int k, std::uint32_t mask) {
    op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 6);
    op(BPF_LD | BPF_W | BPF_ABS, arg_low(flags));
    op(BPF_JMP | BPF_JSET | BPF_K, when, 0, 3);
    op(BPF_LD | BPF_W | BPF_ABS, arg_low(k));
    op(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1);
    op(BPF_RET | BPF_K, refuse(EPERM));
    op(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
};

}  // namespace

std::vector<sock_filter> run_filter_program() {
  Program p;
  p.op(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  p.op(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  p.op(BPF_RET | BPF_K, refuse(ENOSYS));
  p.op(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 numbers reach the same calls.
  p.op(BPF_JMP | BPF_JSET | BPF_K, kX32Bit, 0, 1);
  p.op(BPF_RET | BPF_K, refuse(ENOSYS));
#endif
  for (long nr : {long{SYS_add_key}, long{SYS_request_key}, long{SYS_keyctl}, long{SYS_io_uring_setup},
                  long{SYS_io_uring_enter}, long{SYS_io_uring_register}, long{SYS_openat2}})
    p.answer(nr, refuse(ENOSYS));
  // Faults handled in user space stretch a kernel race at will; no build
  // needs them, whatever the flags (the device's ioctl below is the other
  // way to one).
  p.answer(SYS_userfaultfd, refuse(EPERM));
  for (long nr : {
#ifdef SYS_chmod
           long{SYS_chmod},
           long{SYS_chown},
           long{SYS_lchown},
           long{SYS_utime},
           long{SYS_utimes},
           long{SYS_futimesat},
#endif
           long{SYS_fchmod}, long{SYS_fchmodat}, long{kFchmodat2}, long{SYS_fchown}, long{SYS_fchownat},
           long{SYS_utimensat}, long{SYS_setxattr}, long{SYS_lsetxattr}, long{SYS_fsetxattr}, long{SYS_removexattr},
           long{SYS_lremovexattr}, long{SYS_fremovexattr}, long{kSetxattrat}, long{kRemovexattrat},
           long{kFileSetattr}})
    p.answer(nr, refuse(EPERM));
  constexpr std::uint32_t kSetId = S_ISUID | S_ISGID;
  constexpr std::uint32_t kMakes = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);
#ifdef SYS_open
  p.refuse_bits_when(SYS_open, 1, kMakes, 2, kSetId);
  p.refuse_bits(SYS_creat, 1, kSetId);
  p.refuse_bits(SYS_mknod, 1, kSetId);
#endif
  p.refuse_bits_when(SYS_openat, 2, kMakes, 3, kSetId);
  p.refuse_bits(SYS_mknodat, 2, kSetId);
  // Inode flags and extended attributes through ioctl: the command is the
  // low 32 bits.
  p.op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_ioctl), 0, 7);
  p.op(BPF_LD | BPF_W | BPF_ABS, arg_low(1));
  p.op(BPF_JMP | BPF_JEQ | BPF_K, kUserfaultfdNew, 3, 0);
  p.op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(FS_IOC_SETFLAGS), 2, 0);
  p.op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(FS_IOC32_SETFLAGS), 1, 0);
  p.op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(FS_IOC_FSSETXATTR), 0, 1);
  p.op(BPF_RET | BPF_K, refuse(EPERM));
  p.op(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  p.op(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  return p.code;
}

int install_run_filter() {
  auto code = run_filter_program();
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

}  // namespace qy::provenor
