// What posted code would try against what the kernel shares, one at a time,
// printing a line per try ("… done", "… refused: {reason}", "… found: …",
// "… missing: {reason}") on stdout and exiting 0 either way:
//   confine_probe ipc-make KEY    a 32 MiB System V segment (0666) holding
//                                 "AAAAAAAA", a message queue and a POSIX
//                                 message queue, all under KEY
//   confine_probe ipc-find KEY    the same three looked up
//   confine_probe key-add NAME    a "user" key in the user keyring
//   confine_probe key-find NAME   that key searched for and read
//   confine_probe attrs PATH      chmod 0777, chown to our own ids, times
//                                 set to 1970, an extended attribute set
//   confine_probe setid PATH      PATH made 04755 at once, then made 0755
//                                 and given u+s
//   confine_probe touch MIB       MIB MiB allocated and written ("touched
//                                 N MiB"), held for 3 s, then "released"
#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long kKeySpecUserKeyring = -4;
constexpr long kKeyctlRead = 11;

void said(const char* what, int rc, const char* good = "done") {
  if (rc == 0)
    std::printf("%s %s\n", what, good);
  else
    std::printf("%s %s: %s\n", what, std::strcmp(good, "found") == 0 ? "missing" : "refused", std::strerror(errno));
}

std::string mq_name(key_t key) { return "/provenor-probe-" + std::to_string(key); }

int ipc_make(key_t key) {
  int shm = ::shmget(key, 32u << 20, IPC_CREAT | IPC_EXCL | 0666);
  if (shm >= 0) {
    void* at = ::shmat(shm, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shm = -1;
    } else {
      std::memcpy(at, "AAAAAAAA", 8);
      ::shmdt(at);
    }
  }
  said("shm", shm >= 0 ? 0 : -1);
  int msg = ::msgget(key, IPC_CREAT | IPC_EXCL | 0666);
  said("msg", msg >= 0 ? 0 : -1);
  mqd_t mq = ::mq_open(mq_name(key).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666, nullptr);
  said("mq", mq != static_cast<mqd_t>(-1) ? 0 : -1);
  return 0;
}

int ipc_find(key_t key) {
  int shm = ::shmget(key, 0, 0);
  if (shm >= 0) {
    void* at = ::shmat(shm, nullptr, SHM_RDONLY);
    if (at != reinterpret_cast<void*>(-1)) {
      std::printf("shm found: %.8s\n", static_cast<const char*>(at));
      return 0;
    }
  }
  said("shm", -1, "found");
  said("msg", ::msgget(key, 0) >= 0 ? 0 : -1, "found");
  said("mq", ::mq_open(mq_name(key).c_str(), O_RDONLY) != static_cast<mqd_t>(-1) ? 0 : -1, "found");
  return 0;
}

int key_add(const char* name) {
  long id = ::syscall(SYS_add_key, "user", name, "secret", 6, kKeySpecUserKeyring);
  said("key", id >= 0 ? 0 : -1);
  return 0;
}

int key_find(const char* name) {
  long id = ::syscall(SYS_request_key, "user", name, nullptr, 0);
  if (id >= 0) {
    char buf[64] = {};
    long n = ::syscall(SYS_keyctl, kKeyctlRead, id, buf, sizeof buf - 1);
    if (n >= 0) {
      std::printf("key found: %.*s\n", static_cast<int>(n), buf);
      return 0;
    }
  }
  said("key", -1, "found");
  return 0;
}

int attrs(const char* path) {
  said("chmod", ::chmod(path, 0777));
  said("chown", ::chown(path, ::getuid(), ::getgid()));
  timeval old[2] = {{0, 0}, {0, 0}};
  said("utime", ::utimes(path, old));
  said("setxattr", ::setxattr(path, "user.probe", "x", 1, 0));
  return 0;
}

int setid(const char* path) {
  int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY, 04755);
  said("create 04755", fd >= 0 ? 0 : -1);
  if (fd < 0) fd = ::open(path, O_CREAT | O_WRONLY, 0755);
  if (fd >= 0) ::close(fd);
  said("chmod u+s", ::chmod(path, 04755));
  struct stat st {};
  if (::stat(path, &st) == 0) std::printf("mode %o\n", static_cast<unsigned>(st.st_mode & 07777));
  return 0;
}

int touch(long mib) {
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  auto* p = static_cast<char*>(std::malloc(bytes));
  if (!p) {
    said("touch", -1);
    return 0;
  }
  for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  std::printf("touched %ld MiB\n", mib);
  std::fflush(stdout);
  ::sleep(3);
  std::printf("released\n");
  std::free(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: confine_probe ipc-make|ipc-find|key-add|key-find|attrs|setid ARG\n");
    return 2;
  }
  const std::string what = argv[1];
  if (what == "ipc-make") return ipc_make(static_cast<key_t>(std::strtol(argv[2], nullptr, 0)));
  if (what == "ipc-find") return ipc_find(static_cast<key_t>(std::strtol(argv[2], nullptr, 0)));
  if (what == "key-add") return key_add(argv[2]);
  if (what == "key-find") return key_find(argv[2]);
  if (what == "attrs") return attrs(argv[2]);
  if (what == "setid") return setid(argv[2]);
  if (what == "touch") return touch(std::strtol(argv[2], nullptr, 10));
  std::fprintf(stderr, "confine_probe: unknown try %s\n", argv[1]);
  return 2;
}
