#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "lib/text/text.hpp"

extern char** environ;

// Newer than the kernel headers we build with; the kernel tells its ABI.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace qy::proc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::unexpected<std::string> os_err(int e) { return std::unexpected(qy::text::os_error_text(e)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes on scope exit unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() { close_fd(fd); }
  int release() { return std::exchange(fd, -1); }
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// NAME=VALUE strings for the child, in the order the variables first appear.
Result<std::vector<std::string>> build_env(const Environment& env) {
  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> vars;
  auto put = [&](std::string name, std::string value) {
    auto [it, fresh] = vars.insert_or_assign(name, std::move(value));
    if (fresh) order.push_back(std::move(name));
  };
  if (env.inherit && environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      put(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : env.changes) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return std::unexpected(fmt::format("invalid environment variable name `{}`", name));
    if (value && has_nul(*value))
      return std::unexpected(fmt::format("environment variable `{}` holds a NUL byte", name));
    if (value) {
      put(name, *value);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& name : order) {
    auto it = vars.find(name);
    if (it != vars.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

Result<Prepared> prepare(const Command& cmd) {
  if (cmd.program.empty()) return std::unexpected(std::string("empty program name"));
  if (has_nul(cmd.program)) return std::unexpected(std::string("program name holds a NUL byte"));
  for (const auto& a : cmd.args)
    if (has_nul(a)) return std::unexpected(std::string("argument holds a NUL byte"));
  if (cmd.argv0 && has_nul(*cmd.argv0)) return std::unexpected(std::string("argv[0] holds a NUL byte"));
  if (cmd.cwd && has_nul(cmd.cwd->native()))
    return std::unexpected(std::string("working directory holds a NUL byte"));

  Prepared p;
  auto env = build_env(cmd.env);
  if (!env) return std::unexpected(env.error());
  p.envp = std::move(*env);

  p.path = cmd.program;
  if (cmd.search_path && cmd.program.find('/') == std::string::npos) {
    std::string path_list;
    if (auto v = env_value(p.envp, "PATH")) {
      path_list = *v;
    } else if (const char* own = std::getenv("PATH")) {
      path_list = own;
    } else {
      path_list = "/usr/local/bin:/usr/bin:/bin";
    }
    auto found = find_in_path(cmd.program, path_list);
    if (!found) return os_err(ENOENT);
    p.path = std::move(*found);
  }
  p.argv.reserve(cmd.args.size() + 1);
  p.argv.push_back(cmd.argv0.value_or(cmd.program));
  p.argv.insert(p.argv.end(), cmd.args.begin(), cmd.args.end());
  return p;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's descriptor for one standard stream plus our end of its pipe.
// A borrowed child descriptor (Stdio::fd) is the caller's to close.
struct StdEnds {
  int child = -1;
  int parent = -1;
  bool borrowed = false;
  int owned_child() const { return borrowed ? -1 : child; }
};

bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

Result<StdEnds> make_stdio(const StdioSpec& spec, bool child_reads, bool parent_nonblocking) {
  StdEnds ends;
  switch (spec.mode) {
    case Stdio::inherit:
      return ends;
    case Stdio::fd:
      if (!is_open(spec.fd)) return os_err(EBADF);
      ends.child = spec.fd;
      ends.borrowed = true;
      return ends;
    case Stdio::null: {
      ends.child = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (ends.child < 0) return os_err(errno);
      return ends;
    }
    case Stdio::pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return os_err(errno);
      ends.child = child_reads ? fds[0] : fds[1];
      ends.parent = child_reads ? fds[1] : fds[0];
      if (parent_nonblocking) ::fcntl(ends.parent, F_SETFL, ::fcntl(ends.parent, F_GETFL) | O_NONBLOCK);
      return ends;
    }
  }
  return ends;
}

Result<void> check_extra_fds(const std::vector<ExtraFd>& extra) {
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const ExtraFd& x = extra[i];
    if (x.child < 3)
      return std::unexpected(fmt::format("extra descriptor {} would replace a standard stream", x.child));
    for (std::size_t j = 0; j < i; ++j)
      if (extra[j].child == x.child) return std::unexpected(fmt::format("extra descriptor {} given twice", x.child));
    if (!is_open(x.parent)) return os_err(EBADF);
  }
  return {};
}

// One limit as the child gets it: never above the hard limit we have now.
struct PreparedLimit {
  int resource;
  rlimit value;
};

std::vector<PreparedLimit> prepare_limits(const Limits& l) {
  std::vector<PreparedLimit> out;
  auto add = [&](int resource, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    rlimit now{};
    rlim_t want = static_cast<rlim_t>(*v);
    if (::getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY) want = std::min(want, now.rlim_max);
    out.push_back({resource, rlimit{want, want}});
  };
  add(RLIMIT_CPU, l.cpu_seconds);
  add(RLIMIT_AS, l.address_space);
  add(RLIMIT_NOFILE, l.open_files);
  add(RLIMIT_NPROC, l.processes);
  add(RLIMIT_FSIZE, l.file_size);
  return out;
}

// What the forked child does between fork and exec: only async-signal-safe
// calls, on memory prepared before the fork. Any failure reports its errno
// through `report` and ends the child.
struct ForkPlan {
  struct Move {
    int from;
    int to;
  };
  std::vector<Move> moves;       // standard streams and extra descriptors
  std::vector<int> low_closes;   // 3..highest target that are no target
  int highest_target = 2;
  int lift_base = 3;             // above every source and target
  int report = -1;
  const char* cwd = nullptr;
  int umask = -1;                // -1: keep ours
  std::vector<PreparedLimit> limits;
  bool subreaper = true;         // the keeper adopts what leaves the tree
  int write_rules = -1;          // a Landlock ruleset to take on, or -1
  bool switch_user = false;      // take on uid and gid (and no other group)
  uid_t uid = 0;
  gid_t gid = 0;
  rlim_t nofile = 1024;          // for the close-on-exec sweep fallback
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void fail_child(int report, int e) {
  while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_child(ForkPlan& plan) {
  // The report pipe first goes above every target, so no dup2 below
  // closes it; it is close-on-exec, so a successful exec says nothing.
  int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, plan.lift_base);
  if (report < 0) fail_child(plan.report, errno);
  int write_rules = -1;
  if (plan.write_rules >= 0) {
    write_rules = ::fcntl(plan.write_rules, F_DUPFD_CLOEXEC, plan.lift_base);
    if (write_rules < 0) fail_child(report, errno);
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
  for (int fd : plan.low_closes) ::close(fd);
  const unsigned first = static_cast<unsigned>(plan.highest_target) + 1;
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (rlim_t fd = first; fd < plan.nofile; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(report, errno);
  for (const auto& l : plan.limits)
    if (::setrlimit(l.resource, &l.value) != 0) fail_child(report, errno);
  // Limits first, while we may still set them; the group list before the
  // gid and the gid before the uid, each of which needs the one after it.
  if (plan.switch_user) {
    if (::setgroups(1, &plan.gid) != 0) fail_child(report, errno);
    if (::setgid(plan.gid) != 0) fail_child(report, errno);
    if (::setuid(plan.uid) != 0) fail_child(report, errno);
  }
  // Last, as the user the child runs as: no set-user-id program may lift it.
  if (write_rules >= 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_child(report, errno);
    if (::syscall(SYS_landlock_restrict_self, write_rules, 0U) != 0) fail_child(report, errno);
  }

  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_child(report, errno);
}

// ---- the keeper ------------------------------------------------------------
// Each child is started by a keeper: a fork of ours that makes itself a
// child subreaper, starts the child, and so inherits every descendant that
// leaves the child's tree (a setsid, a double fork). When its control pipe
// closes (the call that owns the child ended, or this process died) it ends
// every descendant: SIGTERM, up to kTermGrace, SIGKILL, all reaped. It keeps
// the child's zombie until then, so the child's pid and process group stay
// ours to signal. It reports on its event pipe: the child's pid or why it
// could not start, then the child's exit. Being a fork of a threaded
// process, it makes only async-signal-safe calls, on static memory of its
// own (each keeper has its own copy of it).

constexpr std::chrono::seconds kTermGrace{2};
// How long, past the grace, a caller waits for a keeper to finish before
// leaving it to a thread: killed processes take a moment to be reaped.
constexpr std::chrono::seconds kFinishSlack{2};

enum : std::int32_t { kStarted = 1, kFailed = 2, kExitCode = 3, kExitSignal = 4 };
struct Event {
  std::int32_t kind;
  std::int32_t value;
};

constexpr std::size_t kTreeCap = 1u << 16;
pid_t g_tree[kTreeCap];
std::size_t g_tree_size = 0;
char g_children[1u << 18];

void emit(int fd, std::int32_t kind, std::int32_t value) {
  Event e{kind, value};
  while (::write(fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
}

char* put_text(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

char* put_number(char* at, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *at++ = digits[--n];
  return at;
}

bool is_pid(const char* name, pid_t& out) {
  if (!*name) return false;
  long v = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || v > (1L << 30)) return false;
    v = v * 10 + (*name - '0');
  }
  out = static_cast<pid_t>(v);
  return v > 0;
}

// Appends the children that thread `tid` of a process forked (the kernel
// lists them per thread) to the tree.
void add_children_file(int task_dir, const char* tid) {
  char rel[48];
  *put_text(put_text(rel, tid), "/children") = '\0';
  int fd = ::openat(task_dir, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, g_children + len, sizeof g_children - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof g_children - 1) break;
  }
  ::close(fd);
  long v = -1;
  for (std::size_t i = 0; i <= len; ++i) {
    char c = i < len ? g_children[i] : ' ';
    if (c >= '0' && c <= '9') {
      v = (v < 0 ? 0 : v * 10) + (c - '0');
    } else {
      if (v > 0 && g_tree_size < kTreeCap) g_tree[g_tree_size++] = static_cast<pid_t>(v);
      v = -1;
    }
  }
}

void add_children_of(pid_t pid) {
  char path[48];
  *put_text(put_number(put_text(path, "/proc/"), static_cast<unsigned long>(pid)), "/task") = '\0';
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char entries[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, entries, sizeof entries);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<dirent64*>(entries + off);
      off += d->d_reclen;
      pid_t tid;
      if (is_pid(d->d_name, tid)) add_children_file(dir, d->d_name);
    }
  }
  ::close(dir);
}

// Every process below the keeper, parents before their children.
void collect_tree() {
  g_tree_size = 0;
  add_children_of(::getpid());
  for (std::size_t i = 0; i < g_tree_size; ++i) add_children_of(g_tree[i]);
}

void signal_tree(int sig) {
  collect_tree();
  for (std::size_t i = 0; i < g_tree_size; ++i) ::kill(g_tree[i], sig);
}

void emit_status(int events, int wstatus) {
  if (WIFEXITED(wstatus)) emit(events, kExitCode, WEXITSTATUS(wstatus));
  else if (WIFSIGNALED(wstatus)) emit(events, kExitSignal, WTERMSIG(wstatus));
}

// Reports the child's exit once it has ended, leaving its zombie in place.
bool report_exit(pid_t child, int events) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child)
    return false;
  emit(events, info.si_code == CLD_EXITED ? kExitCode : kExitSignal, info.si_status);
  return true;
}

// Reaps the orphans that have ended, not the child.
void reap_orphans(pid_t child) {
  g_tree_size = 0;
  add_children_of(::getpid());
  for (std::size_t i = 0; i < g_tree_size; ++i)
    if (g_tree[i] != child) ::waitpid(g_tree[i], nullptr, WNOHANG);
}

// Reaps whatever has ended; false once no child is left at all.
bool reap_all(pid_t child, bool& reported, int events) {
  for (;;) {
    int ws = 0;
    pid_t p = ::waitpid(-1, &ws, WNOHANG);
    if (p > 0) {
      if (p == child && !reported) {
        emit_status(events, ws);
        reported = true;
      }
      continue;
    }
    if (p < 0 && errno == EINTR) continue;
    return !(p < 0 && errno == ECHILD);
  }
}

long long monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void wait_signal(int sigfd, long long ms) {
  pollfd p{sigfd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(ms));
  signalfd_siginfo info;
  while (::read(sigfd, &info, sizeof info) > 0) {
  }
}

// Closes every descriptor but the three given.
void close_all_but(int a, int b, int c) {
  int keep[3] = {a, b, c};
  std::sort(keep, keep + 3);
  unsigned from = 0;
  for (int k : keep) {
    if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  ::close_range(from, ~0U, 0);
}

[[noreturn]] void keeper_main(ForkPlan& plan, int ctl, int events) {
  // Ours may ignore SIGCHLD, which would reap the child before we look.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  // Every signal stays blocked (as the fork left them): a Ctrl-C to our
  // process group must not end the keeper and free the tree.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0 || (plan.subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)) {
    emit(events, kFailed, errno);
    ::_exit(0);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    emit(events, kFailed, errno);
    ::_exit(0);
  }
  plan.report = report[1];
  // vfork: the child borrows our memory until it execs, so its start does
  // not copy the page tables of everything the forked program had mapped.
  const pid_t child = ::vfork();
  if (child == 0) exec_child(plan);
  int fork_errno = errno;
  ::close(report[1]);
  if (child < 0) {
    emit(events, kFailed, fork_errno);
    ::_exit(0);
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    emit(events, kFailed, child_errno);
    ::_exit(0);
  }
  emit(events, kStarted, child);
  // A copy of another call's control pipe kept here would hide that call's
  // end from its keeper.
  close_all_but(ctl, events, sigfd);

  bool reported = false;
  for (;;) {
    pollfd p[2] = {{ctl, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      wait_signal(sigfd, 0);
      if (!reported) reported = report_exit(child, events);
      reap_orphans(child);
    }
    if (p[0].revents) {
      char buf[64];
      ssize_t got = ::read(ctl, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }

  // The child's group first, while its pid is still held by its zombie.
  // Without the subreaper only the child is ours: the tree below it is
  // still its own, and the group is all that ends.
  ::kill(-child, SIGTERM);
  if (plan.subreaper) signal_tree(SIGTERM);
  const long long kill_at = monotonic_ms() + std::chrono::milliseconds(kTermGrace).count();
  bool left = reap_all(child, reported, events);
  while (left) {
    long long now = monotonic_ms();
    if (now >= kill_at) break;
    // Orphans arrive by reparenting, which raises no signal: look again soon.
    wait_signal(sigfd, std::min(kill_at - now, 50LL));
    left = reap_all(child, reported, events);
  }
  while (left) {
    if (!reported) ::kill(-child, SIGKILL);
    if (plan.subreaper) signal_tree(SIGKILL);
    wait_signal(sigfd, 10);
    left = reap_all(child, reported, events);
  }
  ::_exit(0);
}

struct Started {
  pid_t pid = -1;
  detail::Keeper keeper;
};

// A Landlock ruleset that leaves every change to files to the given paths.
Result<int> write_ruleset(const std::vector<std::filesystem::path>& beneath) {
  auto refuse = [](int e) {
    return std::unexpected("cannot confine the child's writes: " + qy::text::os_error_text(e));
  };
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return refuse(abi < 0 ? errno : ENOSYS);
  std::uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  std::uint64_t file_writes = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) {
    writes |= LANDLOCK_ACCESS_FS_TRUNCATE;
    file_writes |= LANDLOCK_ACCESS_FS_TRUNCATE;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = writes;
  int rules = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
  if (rules < 0) return refuse(errno);
  FdGuard guard{rules};
  for (const auto& path : beneath) {
    if (has_nul(path.native())) return std::unexpected(std::string("a writable path holds a NUL byte"));
    FdGuard at{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (at.fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), qy::text::os_error_text(errno)));
    struct stat st {};
    if (::fstat(at.fd, &st) != 0) return refuse(errno);
    landlock_path_beneath_attr rule{};
    rule.allowed_access = S_ISDIR(st.st_mode) ? writes : file_writes;
    rule.parent_fd = at.fd;
    if (::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) return refuse(errno);
  }
  ::fcntl(rules, F_SETFD, FD_CLOEXEC);
  return guard.release();
}

// Starts the keeper, which starts the child with the given descriptors
// placed on 0, 1, 2 (-1 keeps ours). The child gets its own process group,
// default signal handling, an empty mask and no other descriptor than its
// extra ones.
Result<Started> start(const Command& cmd, const int (&stdio)[3]) {
  auto prep = prepare(cmd);
  if (!prep) return std::unexpected(prep.error());
  if (auto ok = check_extra_fds(cmd.extra_fds); !ok) return std::unexpected(ok.error());

  auto argv = c_strings(prep->argv);
  auto envp = c_strings(prep->envp);
  ForkPlan plan;
  plan.path = prep->path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  if (cmd.umask) plan.umask = static_cast<int>(*cmd.umask & 0777);
  plan.limits = prepare_limits(cmd.limits);
  plan.subreaper = !cmd.may_start_server;
  FdGuard write_rules;
  if (cmd.write_only_beneath) {
    auto made = write_ruleset(*cmd.write_only_beneath);
    if (!made) return std::unexpected(made.error());
    write_rules.fd = *made;
    plan.write_rules = *made;
  }
  if (cmd.user && (cmd.user->uid != ::geteuid() || cmd.user->gid != ::getegid())) {
    plan.switch_user = true;
    plan.uid = cmd.user->uid;
    plan.gid = cmd.user->gid;
  }
  int highest_source = 2;
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] < 0) continue;
    plan.moves.push_back({stdio[target], target});
    highest_source = std::max(highest_source, stdio[target]);
  }
  for (const auto& x : cmd.extra_fds) {
    plan.moves.push_back({x.parent, x.child});
    plan.highest_target = std::max(plan.highest_target, x.child);
    highest_source = std::max(highest_source, x.parent);
  }
  for (int fd = 3; fd < plan.highest_target; ++fd) {
    bool target = std::any_of(cmd.extra_fds.begin(), cmd.extra_fds.end(), [&](const ExtraFd& x) { return x.child == fd; });
    if (!target) plan.low_closes.push_back(fd);
  }
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
    plan.nofile = std::min<rlim_t>(nofile.rlim_cur, 1u << 20);

  int ctl[2], events[2];
  if (::pipe2(ctl, O_CLOEXEC) != 0) return os_err(errno);
  FdGuard ctl_read{ctl[0]}, ctl_write{ctl[1]};
  if (::pipe2(events, O_CLOEXEC) != 0) return os_err(errno);
  FdGuard events_read{events[0]}, events_write{events[1]};
  plan.lift_base =
      std::max({plan.highest_target, highest_source, ctl[0], ctl[1], events[0], events[1], write_rules.fd}) + 1;

  // No signal handler of ours may run in the keeper or the child before
  // they have reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(ctl[1]);
    ::close(events[0]);
    keeper_main(plan, ctl[0], events[1]);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (keeper < 0) return os_err(fork_errno);
  close_fd(ctl_read.fd);
  close_fd(events_write.fd);

  Event first{};
  ssize_t n;
  while ((n = ::read(events_read.fd, &first, sizeof first)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof first) || first.kind != kStarted) {
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof first) && first.kind == kFailed) return os_err(first.value);
    return std::unexpected(std::string("the child's keeper ended before starting it"));
  }
  ::fcntl(events_read.fd, F_SETFL, ::fcntl(events_read.fd, F_GETFL) | O_NONBLOCK);
  Started s;
  s.pid = first.value;
  s.keeper.pid = keeper;
  s.keeper.ctl = ctl_write.release();
  s.keeper.events = events_read.release();
  return s;
}

// ---- our side of a keeper ----------------------------------------------------

// Takes the keeper's reports that have arrived; true once the child's exit
// is known (or the keeper is gone, which ends the tree as well).
bool read_events(detail::Keeper& k) {
  while (!k.gone && k.events >= 0) {
    Event e{};
    ssize_t n = ::read(k.events, &e, sizeof e);
    if (n == static_cast<ssize_t>(sizeof e)) {
      if (e.kind == kExitCode) k.exit = ExitStatus{e.value, std::nullopt};
      else if (e.kind == kExitSignal) k.exit = ExitStatus{std::nullopt, e.value};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    k.gone = true;
  }
  return k.exit.has_value() || k.gone;
}

// Waits until the child has ended or the deadline passes.
bool await_exit(detail::Keeper& k, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (read_events(k)) return true;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{k.events, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
}

void reap_keeper(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ends the child's tree and reaps the keeper: closing the control pipe
// starts the end, and the keeper's end of file says it is done. A tree that
// outlasts the grace and the slack is left to a thread to reap, so no call
// waits much past the SIGKILL.
ExitStatus finish(detail::Keeper& k) {
  if (k.pid <= 0) return k.exit.value_or(ExitStatus{});
  close_fd(k.ctl);
  const auto deadline = Clock::now() + kTermGrace + kFinishSlack;
  while (!k.gone) {
    if (read_events(k)) {
      if (k.gone) break;
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{k.events, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  close_fd(k.events);
  const pid_t pid = std::exchange(k.pid, -1);
  if (k.gone) {
    reap_keeper(pid);
  } else {
    try {
      std::thread([pid] { reap_keeper(pid); }).detach();
    } catch (const std::system_error&) {
      reap_keeper(pid);
    }
  }
  return k.exit.value_or(ExitStatus{});
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end
// this process: the signal is blocked in this thread and a SIGPIPE caused
// by our own write is taken off the pending set again.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// One captured stream: its bytes so far and how they are capped.
struct Sink {
  Captured& into;
  std::size_t cap;
  Keep keep;

  void take(const char* data, std::size_t n) {
    if (keep == Keep::head) {
      std::size_t room = cap > into.bytes.size() ? cap - into.bytes.size() : 0;
      std::size_t k = std::min(room, n);
      into.bytes.append(data, k);
      if (k < n) into.truncated = true;
      return;
    }
    into.bytes.append(data, n);
    // Trimmed in batches, so a long stream costs amortised linear time.
    if (into.bytes.size() > cap && into.bytes.size() - cap >= std::max<std::size_t>(cap, 1u << 16)) finish();
  }
  void finish() {
    if (keep == Keep::tail && into.bytes.size() > cap) {
      into.bytes.erase(0, into.bytes.size() - cap);
      into.truncated = true;
    }
  }
};

// Reads what is available; false at end of file or on error.
bool drain(int fd, Sink& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.take(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Environment Environment::only(std::vector<std::pair<std::string, std::string>> vars) {
  Environment env = empty();
  for (auto& [k, v] : vars) env.set(std::move(k), std::move(v));
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  changes.emplace_back(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string name) {
  changes.emplace_back(std::move(name), std::nullopt);
  return *this;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) {
    const char* name = ::strsignal(*signal);
    return name ? fmt::format("signal {} ({})", *signal, name) : fmt::format("signal {}", *signal);
  }
  return "unknown status";
}

Result<std::optional<Identity>> outside_code_user(std::string_view name) {
  if (::geteuid() != 0) return std::optional<Identity>{};
  std::string wanted(name);
  if (wanted.empty() || has_nul(wanted)) return std::unexpected(std::string("no user name given"));
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  int e;
  // A number is a user id, with or without an account: an id of its own
  // shares its process cap and its signals with nothing else.
  std::optional<uid_t> id;
  if (wanted.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), v);
    if (ec != std::errc{} || end != wanted.data() + wanted.size() || v >= static_cast<uid_t>(-1))
      return std::unexpected(fmt::format("no user `{}`", wanted));
    id = static_cast<uid_t>(v);
  }
  while ((e = id ? ::getpwuid_r(*id, &pw, buf.data(), buf.size(), &found)
                 : ::getpwnam_r(wanted.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (e != 0) return os_err(e);
  if (id && *id == 0) return std::unexpected(fmt::format("user `{}` is root", wanted));
  if (id && !found) return std::optional<Identity>{Identity{*id, static_cast<gid_t>(*id)}};
  if (!found) return std::unexpected(fmt::format("no user `{}`", wanted));
  if (found->pw_uid == 0) return std::unexpected(fmt::format("user `{}` is root", wanted));
  return std::optional<Identity>{Identity{found->pw_uid, found->pw_gid}};
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos || has_nul(name)) return std::nullopt;
  while (true) {
    auto colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate.append(name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<Output> run(const Command& cmd, const RunOptions& opts) {
  auto in = make_stdio(opts.stdin_fd     ? StdioSpec::to_fd(*opts.stdin_fd)
                       : opts.stdin_data ? StdioSpec(Stdio::pipe)
                                         : StdioSpec(Stdio::null),
                       true, true);
  if (!in) return std::unexpected(in.error());
  FdGuard in_child{in->owned_child()}, in_parent{in->parent};
  auto out = make_stdio(opts.stdout_fd ? StdioSpec::to_fd(*opts.stdout_fd) : Stdio::pipe, false, true);
  if (!out) return std::unexpected(out.error());
  FdGuard out_child{out->owned_child()}, out_parent{out->parent};
  auto err = make_stdio(opts.stderr_fd ? StdioSpec::to_fd(*opts.stderr_fd) : Stdio::pipe, false, true);
  if (!err) return std::unexpected(err.error());
  FdGuard err_child{err->owned_child()}, err_parent{err->parent};

  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = Clock::now() + *opts.timeout;

  const int stdio[3] = {in->child, out->child, err->child};
  auto started = start(cmd, stdio);
  if (!started) return std::unexpected(started.error());
  detail::Keeper& keeper = started->keeper;
  // Whatever way this call ends, the child's whole tree ends with it.
  struct Finish {
    detail::Keeper& k;
    ~Finish() { finish(k); }
  } finish_guard{keeper};
  const pid_t pid = started->pid;
  close_fd(in_child.fd);
  close_fd(out_child.fd);
  close_fd(err_child.fd);

  Output result;
  Sink out_sink{result.out, opts.stdout_cap, opts.stdout_keep};
  Sink err_sink{result.err, opts.stderr_cap, opts.stderr_keep};
  std::string_view feed = opts.stdin_data && !opts.stdin_fd ? std::string_view(*opts.stdin_data) : std::string_view();
  if (in_parent.fd >= 0 && feed.empty()) close_fd(in_parent.fd);

  // Until the child has ended and (unless stop_at_exit) both pipes are at
  // end of file; the child's end is reported by its keeper.
  bool ended = false;
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    if (!ended) ended = read_events(keeper);
    if (ended && opts.stop_at_exit) {
      if (!grace_end) {
        grace_end = Clock::now() + opts.exit_grace;
        if (deadline && *deadline < *grace_end) grace_end = deadline;
      }
      if (Clock::now() >= *grace_end || (out_parent.fd < 0 && err_parent.fd < 0)) {
        // What the child wrote before it ended is in the pipes already.
        if (out_parent.fd >= 0) drain(out_parent.fd, out_sink);
        if (err_parent.fd >= 0) drain(err_parent.fd, err_sink);
        break;
      }
    }
    if (ended && out_parent.fd < 0 && err_parent.fd < 0 && in_parent.fd < 0) break;
    if (opts.cancel && opts.cancel()) {
      result.cancelled = true;
      break;
    }

    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_pid = -1;
    if (in_parent.fd >= 0) { idx_in = n; fds[n++] = {in_parent.fd, POLLOUT, 0}; }
    if (out_parent.fd >= 0) { idx_out = n; fds[n++] = {out_parent.fd, POLLIN, 0}; }
    if (err_parent.fd >= 0) { idx_err = n; fds[n++] = {err_parent.fd, POLLIN, 0}; }
    if (!ended) { idx_pid = n; fds[n++] = {keeper.events, POLLIN, 0}; }

    long long wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = left;
    }
    auto shorten = [&](long long ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
    if (opts.cancel) shorten(std::max<long long>(opts.cancel_poll.count(), 1));
    if (grace_end) shorten(std::max<long long>(std::chrono::ceil<milliseconds>(*grace_end - Clock::now()).count(), 1));
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::kill(-pid, SIGKILL);
      return os_err(e);
    }
    if (r == 0) continue;  // the checks above decide

    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write_no_sigpipe(in_parent.fd, feed.data(), std::min<std::size_t>(feed.size(), 65536));
      if (w > 0) {
        feed.remove_prefix(static_cast<std::size_t>(w));
        if (feed.empty()) close_fd(in_parent.fd);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE): the rest of its input is moot.
        close_fd(in_parent.fd);
      }
    }
    if (idx_out >= 0 && fds[idx_out].revents && !drain(out_parent.fd, out_sink)) close_fd(out_parent.fd);
    if (idx_err >= 0 && fds[idx_err].revents && !drain(err_parent.fd, err_sink)) close_fd(err_parent.fd);
    if (idx_pid >= 0 && fds[idx_pid].revents) ended = read_events(keeper);
  }
  out_sink.finish();
  err_sink.finish();

  if (result.timed_out || result.cancelled) {
    // The keeper holds the leader until the end, so its group id cannot
    // have been reused.
    ::kill(-pid, SIGKILL);
    await_exit(keeper, std::nullopt);
  }
  result.status = finish(keeper);
  return result;
}

// ---- Child -------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      keeper_(std::exchange(o.keeper_, detail::Keeper{})),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    keeper_ = std::exchange(o.keeper_, detail::Keeper{});
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) stop();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  if (!read_events(keeper_)) return std::nullopt;
  status_ = finish(keeper_);
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  if (!await_exit(keeper_, Clock::now() + limit)) return std::nullopt;
  status_ = finish(keeper_);
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  await_exit(keeper_, std::nullopt);
  status_ = finish(keeper_);
  return *status_;
}

ExitStatus Child::stop(std::chrono::milliseconds grace) {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  if (!read_events(keeper_)) {
    ::kill(-pid_, SIGTERM);
    if (!await_exit(keeper_, Clock::now() + grace)) {
      ::kill(-pid_, SIGKILL);
      await_exit(keeper_, std::nullopt);
    }
  }
  status_ = finish(keeper_);
  return *status_;
}

Result<Child> spawn(const Command& cmd, const SpawnOptions& opts) {
  auto in = make_stdio(opts.stdin_mode, true, false);
  if (!in) return std::unexpected(in.error());
  FdGuard in_child{in->owned_child()}, in_parent{in->parent};
  auto out = make_stdio(opts.stdout_mode, false, false);
  if (!out) return std::unexpected(out.error());
  FdGuard out_child{out->owned_child()}, out_parent{out->parent};
  auto err = make_stdio(opts.stderr_mode, false, false);
  if (!err) return std::unexpected(err.error());
  FdGuard err_child{err->owned_child()}, err_parent{err->parent};

  const int stdio[3] = {in->child, out->child, err->child};
  auto started = start(cmd, stdio);
  if (!started) return std::unexpected(started.error());
  Child child;
  child.pid_ = started->pid;
  child.keeper_ = std::exchange(started->keeper, detail::Keeper{});
  child.in_ = in_parent.release();
  child.out_ = out_parent.release();
  child.err_ = err_parent.release();
  return child;
}

pid_t detach(Child child, std::function<void(ExitStatus)> on_exit) {
  if (child.pid_ <= 0) return -1;
  close_fd(child.in_);
  close_fd(child.out_);
  close_fd(child.err_);
  const pid_t pid = child.pid_;
  try {
    std::thread([c = std::move(child), f = std::move(on_exit)]() mutable {
      ExitStatus status = c.wait();
      if (!f) return;
      try {
        f(status);
      } catch (...) {
        // A reaper has nobody to report to.
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child went down with the thread's state and was stopped.
    return -1;
  }
  return pid;
}

Result<pid_t> spawn_detached(const Command& cmd, const SpawnOptions& opts, std::function<void(ExitStatus)> on_exit) {
  auto child = spawn(cmd, opts);
  if (!child) return std::unexpected(child.error());
  pid_t pid = detach(std::move(*child), std::move(on_exit));
  if (pid < 0) return std::unexpected(std::string("cannot start a reaper thread"));
  return pid;
}

}  // namespace qy::proc
