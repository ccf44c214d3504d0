// quillory-keeper: starts one child for lib/proc and ends the child's whole
// tree when its owner is done with it, when the owner dies, or when the
// child has exited and left something running.
//
// A small program of its own, so that what a child costs does not depend on
// the size of the program that runs it. lib/proc starts it with
// posix_spawn, its socket on descriptor 3, and sends one request (see
// lib/proc/keeper_protocol.hpp). It is two processes: the guard, which
// lib/proc started, and below it the keeper proper, which starts the child
// and talks to the owner. Both are child subreapers, so whatever leaves the
// child's tree (a setsid, a double fork) is adopted by the keeper, and by
// the guard should the keeper die; each ends the tree when the other dies.
// Where the owner gave it a cgroup, the guard joins it first, and the owner
// ends the cgroup as a whole once the keeper is gone, so that a tree whose
// keeper and guard were killed together (by the child, say) ends as well.
// Signals go to processes we hold as unreaped children, or by pidfd: never
// to a pid read earlier that may have been reaped and reused since.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/proc/keeper_protocol.hpp"

namespace {

using namespace qy::proc::keeper;

// What leaves a tree gets SIGTERM, then SIGKILL this much later.
constexpr long long kTermGraceMs = 2000;
// The same when a keeper was lost: the tree is not ours to keep waiting on.
constexpr long long kLostGraceMs = 1000;
// How long SIGKILL is repeated for members of the child's group that are
// not ours to reap (a server starter's), which may be zombies of another.
constexpr long long kGroupSlackMs = 2000;

long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool read_full(int fd, void* buf, std::size_t n) {
  auto* at = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One event, with a descriptor attached when `fd` is given.
void emit(int sock, std::int32_t kind, std::int32_t value, int fd = -1) {
  if (sock < 0) return;
  EventRecord e{kind, value};
  iovec iov{&e, sizeof e};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The request and the descriptors that came with it (close-on-exec here).
bool receive(int sock, Request& req, std::vector<int>& fds) {
  Head head{};
  iovec iov{&head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kMaxFds));
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t got;
  while ((got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if ((msg.msg_flags & MSG_CTRUNC) ||
      !read_full(sock, reinterpret_cast<char*>(&head) + got, sizeof head - static_cast<std::size_t>(got)))
    return false;
  if (head.magic != kMagic || head.fds != fds.size() || head.body_size > kMaxBody) return false;
  std::string body(head.body_size, '\0');
  if (!read_full(sock, body.data(), body.size()) || !decode(body, req)) return false;
  for (const auto& m : req.moves)
    if (m.index < 0 || static_cast<std::size_t>(m.index) >= fds.size() || m.target < 0) return false;
  if (req.rules >= 0 && static_cast<std::size_t>(req.rules) >= fds.size()) return false;
  if (req.cgroup >= 0 && static_cast<std::size_t>(req.cgroup) >= fds.size()) return false;
  return !req.path.empty() && !req.argv.empty();
}

// Moves this process into the tree's cgroup, so the keeper, the child and
// all they start are in it: the owner ends it as a whole (cgroup.kill),
// which holds after the keeper and the guard are both gone.
int join_cgroup(int folder) {
  int procs = ::openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (procs < 0) return errno;
  ssize_t n;
  while ((n = ::write(procs, "0", 1)) < 0 && errno == EINTR) {
  }
  const int e = n == 1 ? 0 : errno;
  ::close(procs);
  return e;
}

// ---- the child's start -------------------------------------------------------

// Prepared before the vfork: the child makes only async-signal-safe calls
// on memory it shares with us until its exec.
struct Plan {
  struct Move {
    int from;
    int to;
  };
  std::vector<Move> moves;
  std::vector<int> closes;  // 0 to the highest target, when no target
  int highest_target = 2;
  int lift_base = 3;        // above every descriptor we have
  rlim_t nofile = 1024;     // for the close-on-exec sweep of an older kernel
  int report = -1;
  int rules = -1;
  const char* cwd = nullptr;
  int umask = -1;
  std::vector<rlimit> limit_values;
  std::vector<int> limit_resources;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

[[noreturn]] void fail_child(int report, int e) {
  while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_child(Plan& plan) {
  // The report pipe first goes above every target, so no dup2 below
  // closes it; it is close-on-exec, so a successful exec says nothing.
  int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, plan.lift_base);
  if (report < 0) fail_child(plan.report, errno);
  int rules = -1;
  if (plan.rules >= 0) {
    rules = ::fcntl(plan.rules, F_DUPFD_CLOEXEC, plan.lift_base);
    if (rules < 0) fail_child(report, errno);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (::setpgid(0, 0) != 0) fail_child(report, errno);
  if (plan.umask >= 0) ::umask(static_cast<mode_t>(plan.umask));

  // Sources are lifted above every target before any dup2, so that one
  // move never overwrites the source of another.
  for (auto& m : plan.moves) {
    int lifted = ::fcntl(m.from, F_DUPFD, plan.lift_base);
    if (lifted < 0) fail_child(report, errno);
    m.from = lifted;
  }
  for (const auto& m : plan.moves)
    if (::dup2(m.from, m.to) < 0) fail_child(report, errno);
  for (int fd : plan.closes) ::close(fd);
  const unsigned first = static_cast<unsigned>(plan.highest_target) + 1;
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (rlim_t fd = first; fd < plan.nofile; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(report, errno);
  for (std::size_t i = 0; i < plan.limit_values.size(); ++i)
    if (::setrlimit(plan.limit_resources[i], &plan.limit_values[i]) != 0) fail_child(report, errno);
  // Limits first, while we may still set them; the group list before the
  // gid and the gid before the uid, each of which needs the one after it.
  if (plan.switch_user) {
    if (::setgroups(1, &plan.gid) != 0) fail_child(report, errno);
    if (::setgid(plan.gid) != 0) fail_child(report, errno);
    if (::setuid(plan.uid) != 0) fail_child(report, errno);
  }
  // Last, as the user the child runs as: no set-user-id program may lift it.
  if (rules >= 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_child(report, errno);
    if (::syscall(SYS_landlock_restrict_self, rules, 0U) != 0) fail_child(report, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv.data(), plan.envp.data());
  fail_child(report, errno);
}

Plan make_plan(Request& req, const std::vector<int>& fds) {
  Plan plan;
  bool target[3] = {false, false, false};
  int highest = 0;
  for (const auto& m : req.moves) {
    plan.moves.push_back({fds[static_cast<std::size_t>(m.index)], m.target});
    plan.highest_target = std::max(plan.highest_target, m.target);
    if (m.target < 3) target[m.target] = true;
  }
  for (int fd : fds) highest = std::max(highest, fd);
  for (int fd = 0; fd <= plan.highest_target; ++fd) {
    bool is_target = fd < 3 ? target[fd] : std::any_of(req.moves.begin(), req.moves.end(), [&](const auto& m) {
      return m.target == fd;
    });
    if (!is_target) plan.closes.push_back(fd);
  }
  if (req.rules >= 0) plan.rules = fds[static_cast<std::size_t>(req.rules)];
  if (req.flags & kCwd) plan.cwd = req.cwd.c_str();
  if (req.flags & kUmask) plan.umask = static_cast<int>(req.umask & 0777);
  for (const auto& l : req.limits) {
    plan.limit_resources.push_back(l.resource);
    plan.limit_values.push_back(rlimit{static_cast<rlim_t>(l.value), static_cast<rlim_t>(l.value)});
  }
  if (req.flags & kSwitchUser) {
    plan.switch_user = true;
    plan.uid = req.uid;
    plan.gid = req.gid;
  }
  plan.path = req.path.c_str();
  for (auto& a : req.argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : req.envp) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.lift_base = std::max({highest, plan.highest_target, kSocketFd}) + 1;
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
    plan.nofile = std::min<rlim_t>(nofile.rlim_cur, 1u << 20);
  return plan;
}

// ---- the tree ----------------------------------------------------------------

std::string slurp(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void parse_pids(const std::string& text, std::vector<pid_t>& out) {
  long v = -1;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if (c >= '0' && c <= '9') {
      v = (v < 0 ? 0 : v * 10) + (c - '0');
    } else {
      if (v > 0) out.push_back(static_cast<pid_t>(v));
      v = -1;
    }
  }
}

// The children that each thread of `pid` forked (the kernel lists them per
// thread), as it is now: only a pid we hold, or one checked by pidfd
// afterwards, may be trusted.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    parse_pids(slurp((task + "/" + d->d_name + "/children").c_str()), out);
  }
  ::closedir(dir);
  return out;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = slurp(("/proc/" + std::to_string(pid) + "/stat").c_str());
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

bool holds(int pidfd) { return pidfd_signal(pidfd, 0) == 0; }

// `sig` to every process below us, parents before their children. Our own
// children are ours to signal by pid (only we reap them); below them each
// process is taken by pidfd, and counts only when, with the pidfd open, its
// parent is still the one it was listed under and neither has been reaped.
void signal_tree(int sig) {
  struct Node {
    pid_t pid;
    int fd;  // -1: our own child
  };
  std::vector<Node> level, next;
  for (pid_t p : children_of(::getpid())) {
    ::kill(p, sig);
    level.push_back({p, -1});
  }
  while (!level.empty()) {
    next.clear();
    for (const Node& n : level) {
      for (pid_t x : children_of(n.pid)) {
        int fd = pidfd_open(x);
        if (fd < 0) continue;
        if (parent_of(x) == n.pid && (n.fd < 0 || holds(n.fd)) && holds(fd)) {
          pidfd_signal(fd, sig);
          next.push_back({x, fd});
        } else {
          ::close(fd);
        }
      }
      if (n.fd >= 0) ::close(n.fd);
    }
    level.swap(next);
  }
}

// The child's whole process group, by the child's pidfd: it names that
// group for as long as the group lives, after the child is reaped too.
// Without one (an old kernel), by pid while the child is our unreaped child.
bool signal_group(int group, pid_t held_child, int sig) {
  if (group >= 0) {
    if (pidfd_signal(group, sig, kGroup) == 0) return true;
    if (errno != EINVAL) return false;
  }
  return held_child > 0 && ::kill(-held_child, sig) == 0;
}

void drain_signals(int sigfd, long long wait) {
  pollfd p{sigfd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait));
  signalfd_siginfo info;
  while (::read(sigfd, &info, sizeof info) > 0) {
  }
}

struct Tree {
  int sigfd = -1;
  int group = -1;           // the child's pidfd, or -1
  pid_t child = -1;         // while it is ours and unreaped
  bool subreaper = true;
  bool reported = false;    // its exit has been told
  int events = -1;          // the owner's socket, or -1

  void told(int ws) {
    if (reported) return;
    if (WIFEXITED(ws)) emit(events, kExitCode, WEXITSTATUS(ws));
    else if (WIFSIGNALED(ws)) emit(events, kExitSignal, WTERMSIG(ws));
    reported = true;
  }

  // Reaps whatever has ended; false once we hold no child at all.
  bool reap_all() {
    for (;;) {
      int ws = 0;
      pid_t p = ::waitpid(-1, &ws, WNOHANG);
      if (p > 0) {
        if (p == child) {
          told(ws);
          child = -1;
        }
        continue;
      }
      if (p < 0 && errno == EINTR) continue;
      return !(p < 0 && errno == ECHILD);
    }
  }

  // SIGTERM to the child's group and (as a subreaper) everything below us,
  // up to `grace` for them to go, then SIGKILL until none is left.
  void end(long long grace) {
    signal_group(group, child, SIGTERM);
    if (subreaper) signal_tree(SIGTERM);
    const long long kill_at = now_ms() + grace;
    auto left = [&](long long now) {
      bool ours = reap_all();
      return ours || (now < kill_at + kGroupSlackMs && signal_group(group, child, 0));
    };
    while (left(now_ms())) {
      long long now = now_ms();
      if (now >= kill_at) break;
      // Orphans arrive by reparenting, which raises no signal: look again soon.
      drain_signals(sigfd, std::min(kill_at - now, 50LL));
    }
    while (left(now_ms())) {
      signal_group(group, child, SIGKILL);
      if (subreaper) signal_tree(SIGKILL);
      drain_signals(sigfd, 10);
    }
  }
};

int make_sigfd() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  return ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Reports the child's exit once it has ended, leaving its zombie in place
// (its pid and group stay ours until the end).
bool report_exit(Tree& t) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(t.child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != t.child)
    return false;
  emit(t.events, info.si_code == CLD_EXITED ? kExitCode : kExitSignal, info.si_status);
  t.reported = true;
  return true;
}

// Reaps the orphans that have ended, not the child.
void reap_orphans(pid_t child) {
  for (pid_t p : children_of(::getpid()))
    if (p != child) ::waitpid(p, nullptr, WNOHANG);
}

// Readable end of file (or an error) on a socket whose peer sends nothing
// we need: true once the peer is gone.
bool peer_gone(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

[[noreturn]] void keeper_main(Request& req, std::vector<int>& fds, int owner, int guard) {
  Tree t;
  t.events = owner;
  t.subreaper = req.flags & kSubreaper;
  t.sigfd = make_sigfd();
  if (t.sigfd < 0 || (t.subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)) {
    emit(owner, kFailed, errno);
    ::_exit(0);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    emit(owner, kFailed, errno);
    ::_exit(0);
  }
  Plan plan = make_plan(req, fds);
  plan.report = report[1];
  plan.lift_base = std::max({plan.lift_base, report[0] + 1, report[1] + 1, t.sigfd + 1, guard + 1});
  const pid_t child = ::vfork();
  if (child == 0) exec_child(plan);
  const int fork_errno = errno;
  ::close(report[1]);
  for (int fd : fds) ::close(fd);
  if (child < 0) {
    emit(owner, kFailed, fork_errno);
    ::_exit(0);
  }
  int child_errno = 0;
  const bool failed = read_full(report[0], &child_errno, sizeof child_errno);
  ::close(report[0]);
  if (failed) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    emit(owner, kFailed, child_errno);
    ::_exit(0);
  }
  t.child = child;
  // Our unreaped child: its pid is its own until we reap it.
  t.group = pidfd_open(child);
  emit(owner, kStarted, child, t.group);
  emit(guard, kStarted, child, t.group);

  long long exited_at = -1;
  bool lost = false;
  for (;;) {
    int wait = -1;
    if (exited_at >= 0) wait = static_cast<int>(std::max(0LL, exited_at + req.linger_ms - now_ms()));
    pollfd p[3] = {{owner, POLLIN, 0}, {guard, POLLIN, 0}, {t.sigfd, POLLIN, 0}};
    int r = ::poll(p, 3, wait);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && p[2].revents) {
      drain_signals(t.sigfd, 0);
      if (!t.reported && report_exit(t)) exited_at = now_ms();
      reap_orphans(child);
    }
    // The owner shut its side or died: the tree's time is up.
    if (r > 0 && p[0].revents && peer_gone(owner)) break;
    if (r > 0 && p[1].revents && peer_gone(guard)) {
      emit(owner, kGuardLost, 0);
      lost = true;
      break;
    }
    // The child is gone: what it left running goes too.
    if (exited_at >= 0 && now_ms() >= exited_at + req.linger_ms) break;
  }
  t.end(lost ? kLostGraceMs : kTermGraceMs);
  ::_exit(0);
}

// The guard: waits for the keeper, and should the keeper die with the tree
// still there, ends it (as a subreaper it has adopted the keeper's children
// by then). Exits 0 after a keeper that finished, else 128 and the signal
// that ended the keeper, or the keeper's own non-zero status.
[[noreturn]] void guard_main(pid_t keeper, int link, bool subreaper) {
  Tree t;
  t.subreaper = subreaper;
  t.sigfd = make_sigfd();
  // The keeper's one message: the child's pidfd, or end of file.
  EventRecord e{};
  receive_event(link, e, t.group);
  int ws = 0;
  while (::waitpid(keeper, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) ::_exit(0);
  if (t.sigfd >= 0) t.end(kLostGraceMs);
  ::_exit(WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WIFEXITED(ws) ? WEXITSTATUS(ws) : 1);
}

}  // namespace

int main() {
  // Started with every signal blocked, and it stays so: a Ctrl-C to the
  // owner's process group must not end a keeper and free its tree.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::close_range(kSocketFd + 1, ~0U, 0);
  const int owner = kSocketFd;
  ::fcntl(owner, F_SETFD, FD_CLOEXEC);
  Request req;
  std::vector<int> fds;
  if (!receive(owner, req, fds)) {
    emit(owner, kFailed, EPROTO);
    return 2;
  }
  // Without it the tree is ended as before (by the keeper and the guard);
  // the owner is told, so it stops making cgroups that cannot be joined.
  if (req.cgroup >= 0) {
    if (int e = join_cgroup(fds[static_cast<std::size_t>(req.cgroup)]); e != 0) emit(owner, kNoCgroup, e);
  }
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    emit(owner, kFailed, errno);
    return 0;
  }
  const bool subreaper = req.flags & kSubreaper;
  // Before the fork, so a keeper that dies at once leaves its child to us.
  if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    emit(owner, kFailed, errno);
    return 0;
  }
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(link[0]);
    keeper_main(req, fds, owner, link[1]);
  }
  if (keeper < 0) {
    emit(owner, kFailed, errno);
    return 0;
  }
  // The owner's end of file must come from the keeper alone.
  ::close(owner);
  ::close(link[1]);
  for (int fd : fds) ::close(fd);
  guard_main(keeper, link[0], subreaper);
}
