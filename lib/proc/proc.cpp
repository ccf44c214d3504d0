#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "lib/text/text.hpp"

extern char** environ;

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

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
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

  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_child(report, errno);
}

// fork + exec, for what posix_spawn cannot do: resource limits and
// descriptors beyond the standard three.
Result<Started> start_forked(const Command& cmd, Prepared& prep, const int (&stdio)[3]) {
  auto argv = c_strings(prep.argv);
  auto envp = c_strings(prep.envp);
  ForkPlan plan;
  plan.path = prep.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  if (cmd.umask) plan.umask = static_cast<int>(*cmd.umask & 0777);
  plan.limits = prepare_limits(cmd.limits);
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

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_err(errno);
  plan.report = report[1];
  plan.lift_base = std::max({plan.highest_target, highest_source, report[0], report[1]}) + 1;

  // No signal handler of ours may run in the child before it has reset
  // them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return os_err(fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return os_err(child_errno);
  }
  return Started{pid, open_pidfd(pid)};
}

// Starts the child with the given descriptors placed on 0, 1, 2 (-1 keeps
// ours). The child gets its own process group, default signal handling, an
// empty mask and no other descriptor than its extra ones.
Result<Started> start(const Command& cmd, const int (&stdio)[3]) {
  auto prep = prepare(cmd);
  if (!prep) return std::unexpected(prep.error());
  if (auto ok = check_extra_fds(cmd.extra_fds); !ok) return std::unexpected(ok.error());
  if (!cmd.extra_fds.empty() || cmd.limits.any() || cmd.umask) return start_forked(cmd, *prep, stdio);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa)) return os_err(e);
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return os_err(e);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  int e = 0;
  for (int target = 0; target < 3 && e == 0; ++target)
    if (stdio[target] >= 0) e = posix_spawn_file_actions_adddup2(&fa, stdio[target], target);
  // Descriptors other threads opened without close-on-exec must not leak.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (e == 0 && cmd.cwd) e = posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
  if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (e != 0) return os_err(e);

  auto argv = c_strings(prep->argv);
  auto envp = c_strings(prep->envp);
  pid_t pid = -1;
  e = posix_spawn(&pid, prep->path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (e != 0) return os_err(e);
  return Started{pid, open_pidfd(pid)};
}

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

ExitStatus reap(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return ExitStatus{};
  }
  return decode(ws);
}

// True once the child has ended, without reaping it (so its pid, and with it
// the process group id, stay ours to signal).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Waits until the child has ended or the deadline passes; does not reap.
bool wait_ended(pid_t pid, int pidfd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (has_ended(pid)) return true;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(milliseconds(wait_ms < 0 ? 5 : std::min(wait_ms, 5)));
    }
  }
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
  FdGuard pidfd{started->pidfd};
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
  // end of file; the child's end is seen through its pidfd, or by asking
  // every few milliseconds where there is none.
  bool ended = false;
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    if (!ended) ended = has_ended(pid);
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
    if (!ended && pidfd.fd >= 0) { idx_pid = n; fds[n++] = {pidfd.fd, POLLIN, 0}; }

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
    const bool pipes_open = in_parent.fd >= 0 || out_parent.fd >= 0 || err_parent.fd >= 0;
    if (!ended && pidfd.fd < 0 && (opts.stop_at_exit || !pipes_open)) shorten(5);
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::kill(-pid, SIGKILL);
      reap(pid);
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
    if (idx_pid >= 0 && fds[idx_pid].revents) ended = has_ended(pid);
  }
  out_sink.finish();
  err_sink.finish();

  if (result.timed_out || result.cancelled) {
    // The leader is not reaped yet, so its group id cannot have been reused.
    ::kill(-pid, SIGKILL);
  }
  result.status = reap(pid);
  return result;
}

// ---- Child -------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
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
  close_fd(pidfd_);
  pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  if (!has_ended(pid_)) return std::nullopt;
  status_ = reap(pid_);
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  if (!wait_ended(pid_, pidfd_, Clock::now() + limit)) return std::nullopt;
  status_ = reap(pid_);
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  status_ = reap(pid_);
  return *status_;
}

ExitStatus Child::stop(std::chrono::milliseconds grace) {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  if (!has_ended(pid_)) {
    ::kill(-pid_, SIGTERM);
    if (!wait_ended(pid_, pidfd_, Clock::now() + grace)) ::kill(-pid_, SIGKILL);
  }
  status_ = reap(pid_);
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
  child.pidfd_ = started->pidfd;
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
