// What lib/proc and its keeper program say to each other over their socket
// (a stream socket pair; both ends run the same build, so integers go in
// the machine's own order). Header-only: the keeper links nothing of ours.
//
// The owner sends one request: a Head whose message carries the child's
// descriptors (SCM_RIGHTS), then `body_size` bytes of body. The keeper
// answers with 8-byte events: kStarted (the child's pid; the message
// carries a pidfd of the child) or kFailed (an errno), later kExit* once the
// child has ended, and kGuardLost when the keeper's guard died; kNoCgroup
// (an errno) may come first, when the guard could not join the tree's
// cgroup and the child starts without one. When the
// owner shuts its side (or dies) the keeper ends the child's tree; the
// socket's end of file says the tree is gone.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qy::proc::keeper {

// pidfd calls by their system calls (the C library's declarations of them
// came late and without C linkage).
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
// flags: 0 for the process, kGroup for its process group (the group named
// by the process's pid, which the pidfd keeps from any later reuse).
inline constexpr unsigned kGroup = 1U << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
inline int pidfd_signal(int pidfd, int sig, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// The program's file name, looked for where the programs are (lib/proc).
inline constexpr const char* kProgramName = "quillory-keeper";
// The socket's descriptor in a starting keeper.
inline constexpr int kSocketFd = 3;
inline constexpr std::uint32_t kMagic = 0x3150'4b51;  // "QKP1"
// Descriptors one request may carry (the kernel's limit per message is 253).
inline constexpr std::uint32_t kMaxFds = 250;
inline constexpr std::uint32_t kMaxBody = 1u << 30;

struct Head {
  std::uint32_t magic = kMagic;
  std::uint32_t body_size = 0;
  std::uint32_t fds = 0;
  std::uint32_t reserved = 0;
};

enum Flag : std::uint32_t {
  kSubreaper = 1,   // adopt what leaves the child's tree, and end it too
  kSwitchUser = 2,  // take on uid and gid (and no other group)
  kUmask = 4,
  kCwd = 8,
};

enum Event : std::int32_t {
  kStarted = 1,
  kFailed = 2,
  kExitCode = 3,
  kExitSignal = 4,
  kGuardLost = 5,
  kNoCgroup = 6,
};

struct EventRecord {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

// One event, blocking, and the descriptor that may come with it (close-on-
// exec; `fd` is left as it is when none came). The bytes received, 0 at
// end of file, or -1.
inline ssize_t receive_event(int sock, EventRecord& e, int& fd) {
  iovec iov{&e, sizeof e};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return n;
}

// The body: the child's whole start, descriptors named by their index in
// the request's SCM_RIGHTS array.
struct Request {
  std::uint32_t flags = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t umask = 0;
  // After the child's exit, how long its tree may run on before it is ended
  // (a caller collecting late output); the owner's end cuts it short.
  std::uint32_t linger_ms = 0;
  std::int32_t rules = -1;  // index of a Landlock ruleset, or -1
  // Index of the tree's cgroup folder (O_PATH), which the guard joins
  // before anything else starts, or -1.
  std::int32_t cgroup = -1;
  struct Move {
    std::int32_t index;   // of the descriptor received
    std::int32_t target;  // its number in the child
  };
  std::vector<Move> moves;
  struct Limit {
    std::int32_t resource;
    std::uint64_t value;  // soft and hard
  };
  std::vector<Limit> limits;
  std::string path;
  std::string cwd;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

namespace wire {

inline void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
inline void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
inline void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

struct Reader {
  std::string_view rest;
  bool ok = true;

  template <typename T>
  T num() {
    T v{};
    if (rest.size() < sizeof v) {
      ok = false;
      return v;
    }
    std::memcpy(&v, rest.data(), sizeof v);
    rest.remove_prefix(sizeof v);
    return v;
  }
  std::string str() {
    auto n = num<std::uint32_t>();
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
};

}  // namespace wire

inline std::string encode(const Request& r) {
  std::string out;
  using namespace wire;
  put_u32(out, r.flags);
  put_u32(out, r.uid);
  put_u32(out, r.gid);
  put_u32(out, r.umask);
  put_u32(out, r.linger_ms);
  put_u32(out, static_cast<std::uint32_t>(r.rules));
  put_u32(out, static_cast<std::uint32_t>(r.cgroup));
  put_u32(out, static_cast<std::uint32_t>(r.moves.size()));
  for (const auto& m : r.moves) {
    put_u32(out, static_cast<std::uint32_t>(m.index));
    put_u32(out, static_cast<std::uint32_t>(m.target));
  }
  put_u32(out, static_cast<std::uint32_t>(r.limits.size()));
  for (const auto& l : r.limits) {
    put_u32(out, static_cast<std::uint32_t>(l.resource));
    put_u64(out, l.value);
  }
  put_str(out, r.path);
  put_str(out, r.cwd);
  put_u32(out, static_cast<std::uint32_t>(r.argv.size()));
  for (const auto& a : r.argv) put_str(out, a);
  put_u32(out, static_cast<std::uint32_t>(r.envp.size()));
  for (const auto& e : r.envp) put_str(out, e);
  return out;
}

// False when the body is cut short or names more than it holds.
inline bool decode(std::string_view body, Request& r) {
  wire::Reader in{body};
  r.flags = in.num<std::uint32_t>();
  r.uid = in.num<std::uint32_t>();
  r.gid = in.num<std::uint32_t>();
  r.umask = in.num<std::uint32_t>();
  r.linger_ms = in.num<std::uint32_t>();
  r.rules = static_cast<std::int32_t>(in.num<std::uint32_t>());
  r.cgroup = static_cast<std::int32_t>(in.num<std::uint32_t>());
  auto count = [&](std::size_t least_each) {
    auto n = in.num<std::uint32_t>();
    if (!in.ok || static_cast<std::uint64_t>(n) * least_each > in.rest.size()) in.ok = false;
    return in.ok ? n : 0u;
  };
  for (auto n = count(8); n > 0; --n) {
    Request::Move m{};
    m.index = static_cast<std::int32_t>(in.num<std::uint32_t>());
    m.target = static_cast<std::int32_t>(in.num<std::uint32_t>());
    r.moves.push_back(m);
  }
  for (auto n = count(12); n > 0; --n) {
    Request::Limit l{};
    l.resource = static_cast<std::int32_t>(in.num<std::uint32_t>());
    l.value = in.num<std::uint64_t>();
    r.limits.push_back(l);
  }
  r.path = in.str();
  r.cwd = in.str();
  for (auto n = count(4); n > 0; --n) r.argv.push_back(in.str());
  for (auto n = count(4); n > 0; --n) r.envp.push_back(in.str());
  return in.ok && in.rest.empty();
}

}  // namespace qy::proc::keeper
