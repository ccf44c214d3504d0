#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <pwd.h>
#include <linux/landlock.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "lib/proc/keeper_protocol.hpp"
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


// ---- the keeper ------------------------------------------------------------
// Each child is started by the keeper program (lib/proc/keeper): a small
// process of its own, started with posix_spawn, so a start costs the same
// from a small owner and a big one, and a long-lived child pins none of our
// memory. It is a child subreaper with a guard above it; whatever leaves
// the child's tree is adopted and ended with it. We talk over a socket: a
// request with the child's descriptors, then its reports (the child's pid
// with a pidfd of it, later its exit). Shutting our side, or our death,
// ends the tree; the keeper's end of file says the tree has gone.

namespace kp = qy::proc::keeper;

constexpr std::chrono::seconds kTermGrace{2};
// How long, past the grace, a caller waits for a keeper to finish before
// leaving it to a thread: killed processes take a moment to be reaped.
constexpr std::chrono::seconds kFinishSlack{2};

// Who we are, for a message: "nobody (uid 65534)", or the bare id.
std::string name_of_user(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

// The first folder on the way to `path` that `can_enter` refuses, or empty.
template <typename CanEnter>
std::string closed_folder(const std::filesystem::path& path, CanEnter can_enter) {
  if (!path.is_absolute()) return {};
  std::filesystem::path at = path.root_path();
  for (auto it = std::next(path.begin()); it != path.end(); ++it) {
    if (!can_enter(at)) return at.string();
    if (std::next(it) == path.end()) break;
    at /= *it;
  }
  return {};
}

// Where the keeper program is: beside the running program (an install that
// keeps the programs together), then in ../libexec/quillory from its folder
// (an install by prefix), then where this build tree made it. It is opened
// here, as the user we are when we first start a child, and started from
// that descriptor from then on: no later start depends on reaching its
// folder again (after a change of user, say) or on what was put there since.
struct KeeperProgram {
  int fd = -1;
  std::string path;
  std::string failure;
};

KeeperProgram find_keeper() {
  KeeperProgram k;
  std::vector<std::string> candidates;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back((self.parent_path() / kp::kProgramName).string());
    candidates.push_back((self.parent_path().parent_path() / "libexec/quillory" / kp::kProgramName).string());
  }
#ifdef QL_PROC_KEEPER_BUILT
  candidates.push_back(QL_PROC_KEEPER_BUILT);
#endif
  std::string looked, closed;
  for (const auto& c : candidates) {
    int fd = ::open(c.c_str(), O_PATH | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) {
      // Above the numbers a start's file actions use.
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ::close(fd);
      if (high < 0) {
        k.failure = fmt::format("cannot start the child: {}: {}", c, qy::text::os_error_text(errno));
        return k;
      }
      k.fd = high;
      k.path = c;
      return k;
    }
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (e == EACCES && closed.empty())
      closed = closed_folder(c, [](const std::filesystem::path& d) { return ::access(d.c_str(), X_OK) == 0; });
    looked += (looked.empty() ? "" : ", ") + c;
  }
  if (!closed.empty())
    k.failure = fmt::format("cannot start the child: {} cannot enter {}, where {} is", name_of_user(::geteuid()), closed,
                            kp::kProgramName);
  else
    k.failure = fmt::format("cannot start the child: no {} at {}", kp::kProgramName, looked);
  return k;
}

struct KeeperFound {
  int fd;
  std::string path;
};

Result<KeeperFound> keeper_program() {
  // Found once; a keeper that is not there yet is looked for again.
  static std::mutex mu;
  static KeeperProgram found;
  std::lock_guard lock(mu);
  if (found.fd < 0) {
    auto k = find_keeper();
    if (k.fd < 0) return std::unexpected(k.failure);
    found = std::move(k);
  }
  return KeeperFound{found.fd, found.path};
}

// Why a child that runs as `user` could not start from `program`, when a
// folder on the way is closed to that user ("nobody (uid 65534) cannot
// enter /root"); empty when none is (by the mode bits).
std::string closed_to(const std::string& program, const Identity& user) {
  return closed_folder(program, [&](const std::filesystem::path& d) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) return true;
    const mode_t bit = st.st_uid == user.uid ? S_IXUSR : st.st_gid == user.gid ? S_IXGRP : S_IXOTH;
    return (st.st_mode & bit) != 0;
  });
}

// ---- the tree's cgroup ------------------------------------------------------
// Where we may make cgroups (version 2), each tree of a subreaper keeper
// runs in one of its own, which the guard joins before the keeper starts:
// once the keeper is gone (its end of file) what is left in it is ended
// with cgroup.kill, so a tree outlives neither its keeper nor its guard,
// even when both were killed at the same instant (by the child itself, or
// from outside). A cgroup made beside ours is named for our pid; one of an
// owner that died is removed by the next owner that looks.

constexpr std::string_view kCgroupPrefix = "quillory-keeper.";

// A cgroup folder and the folders made below it (by a child of ours that
// runs a keeper of its own), deepest first; true once it is gone.
bool remove_cgroup(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  if (errno != EBUSY) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) remove_cgroup(e.path().string());
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

struct CgroupBase {
  std::mutex mu;
  bool looked = false;
  std::string dir;  // empty: none we may use
  unsigned long long made = 0;
};

CgroupBase& cgroup_base() {
  static CgroupBase base;
  return base;
}

// Our own cgroup's folder when we may make cgroups in it and move
// processes into them (a root owner, or one given a delegated cgroup).
std::string find_cgroup_base() {
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("0::/")) own = line.substr(3);
  }
  if (own.empty() || own.find(" (deleted)") != std::string::npos) return {};
  std::string mount;
  {
    // "36 25 0:30 / /sys/fs/cgroup rw,... - cgroup2 cgroup2 rw"
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      auto dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      std::vector<std::string> field;
      std::size_t at = 0;
      while (field.size() < 5 && at < dash) {
        auto end = line.find(' ', at);
        field.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      // Only a mount of the whole hierarchy, at a plain path.
      if (field.size() == 5 && field[3] == "/" && field[4].find('\\') == std::string::npos) {
        mount = field[4];
        break;
      }
    }
  }
  if (mount.empty()) return {};
  std::string dir = own == "/" ? mount : mount + own;
  // The root has no cgroup.kill of its own; those we make are checked.
  if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) return {};
  // Those of owners that died.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kCgroupPrefix)) continue;
    const long owner = std::strtol(name.c_str() + kCgroupPrefix.size(), nullptr, 10);
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) remove_cgroup(e.path().string());
  }
  return dir;
}

// Cgroups of ours cannot be made or joined here.
void forget_cgroup_base() {
  CgroupBase& base = cgroup_base();
  std::lock_guard lock(base.mu);
  base.dir.clear();
}

// A new cgroup for one tree, and an O_PATH descriptor of it; none (an
// empty path) where we may make none.
std::pair<std::string, int> make_tree_cgroup() {
  const std::pair<std::string, int> none{std::string(), -1};
  CgroupBase& base = cgroup_base();
  std::string path;
  {
    std::lock_guard lock(base.mu);
    if (!base.looked) {
      base.dir = find_cgroup_base();
      base.looked = true;
    }
    if (base.dir.empty()) return none;
    path = fmt::format("{}/{}{}.{}", base.dir, kCgroupPrefix, ::getpid(), ++base.made);
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Out of room (cgroup.max.descendants) is for this start only.
    if (errno != EAGAIN && errno != ENOSPC) {
      std::lock_guard lock(base.mu);
      base.dir.clear();
    }
    return none;
  }
  // cgroup.kill came with the kernel 5.14; an older one gets none.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::faccessat(fd, "cgroup.kill", W_OK, 0) != 0) {
    if (fd >= 0) ::close(fd);
    ::rmdir(path.c_str());
    forget_cgroup_base();
    return none;
  }
  return {path, fd};
}

// Ends whatever is left in the tree's cgroup and removes it. Bounded: a
// process the kernel has not let go of after the kill (one in an
// uninterruptible wait) leaves the folder to the next owner's sweep.
void end_tree_cgroup(std::string& path) {
  if (path.empty()) return;
  if (!remove_cgroup(path)) {
    if (int kill = ::open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC); kill >= 0) {
      while (::write(kill, "1", 1) < 0 && errno == EINTR) {
      }
      ::close(kill);
    }
    // "populated 0" once the last process has gone; each change wakes poll.
    int events = ::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    const auto until = Clock::now() + kTermGrace;
    while (!remove_cgroup(path) && Clock::now() < until) {
      if (events >= 0) {
        pollfd p{events, POLLPRI, 0};
        ::poll(&p, 1, 20);
        ::lseek(events, 0, SEEK_SET);
        char buf[256];
        while (::read(events, buf, sizeof buf) < 0 && errno == EINTR) {
        }
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    if (events >= 0) ::close(events);
  }
  path.clear();
}

// Newer than the kernel headers we build with.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exit_code;
};
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;

// The child's process group, by the child's pidfd: it names that group
// for as long as the group lives, and never a group that took its number
// later. An older kernel without group signals gets the child alone (its
// keeper ends the rest once the child has gone).
bool signal_group(detail::Keeper& k, int sig) {
  if (k.child < 0) return false;
  if (kp::pidfd_signal(k.child, sig, kp::kGroup) == 0) return true;
  if (errno != EINVAL) return false;
  return kp::pidfd_signal(k.child, sig) == 0;
}

struct Started {
  pid_t pid = -1;
  detail::Keeper keeper;
};

void reap(pid_t pid, int* ws = nullptr) {
  while (::waitpid(pid, ws, 0) < 0 && errno == EINTR) {
  }
}

// Sends all of it, or fails (the keeper died: its end of file says more).
bool send_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// One report of the keeper, blocking, with the descriptor that may come
// with it; false at end of file.
bool read_first_event(int sock, kp::EventRecord& e, int& fd) {
  return kp::receive_event(sock, e, fd) == static_cast<ssize_t>(sizeof e);
}

// How a keeper ended, from its guard's wait status (the guard exits 128
// and the signal after a keeper that was killed).
std::string keeper_end_text(int ws) {
  auto signal_text = [](int sig) { return ExitStatus{std::nullopt, sig, std::nullopt}.describe(); };
  if (WIFSIGNALED(ws)) return "killed by " + signal_text(WTERMSIG(ws));
  if (WIFEXITED(ws) && WEXITSTATUS(ws) > 128) return "killed by " + signal_text(WEXITSTATUS(ws) - 128);
  return fmt::format("ended with exit status {}", WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
}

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
// extra ones. After its exit its tree runs on `linger` at most.
Result<Started> start(const Command& cmd, const int (&stdio)[3], milliseconds linger) {
  auto prep = prepare(cmd);
  if (!prep) return std::unexpected(prep.error());
  if (auto ok = check_extra_fds(cmd.extra_fds); !ok) return std::unexpected(ok.error());
  auto program = keeper_program();
  if (!program) return std::unexpected(program.error());

  kp::Request req;
  if (!cmd.may_start_server) req.flags |= kp::kSubreaper;
  if (cmd.umask) {
    req.flags |= kp::kUmask;
    req.umask = static_cast<std::uint32_t>(*cmd.umask & 0777);
  }
  if (cmd.cwd) {
    req.flags |= kp::kCwd;
    req.cwd = cmd.cwd->native();
  }
  if (cmd.user && (cmd.user->uid != ::geteuid() || cmd.user->gid != ::getegid())) {
    req.flags |= kp::kSwitchUser;
    req.uid = cmd.user->uid;
    req.gid = cmd.user->gid;
  }
  req.linger_ms = static_cast<std::uint32_t>(std::clamp<long long>(linger.count(), 0, 1ll << 31));
  std::vector<int> fds;
  auto pass = [&](int fd) {
    fds.push_back(fd);
    return static_cast<std::int32_t>(fds.size() - 1);
  };
  for (int target = 0; target < 3; ++target) {
    // Kept: the child gets ours, unless we have none there.
    int from = stdio[target] >= 0 ? stdio[target] : is_open(target) ? target : -1;
    if (from >= 0) req.moves.push_back({pass(from), target});
  }
  for (const auto& x : cmd.extra_fds) req.moves.push_back({pass(x.parent), x.child});
  FdGuard write_rules;
  if (cmd.write_only_beneath) {
    auto made = write_ruleset(*cmd.write_only_beneath);
    if (!made) return std::unexpected(made.error());
    write_rules.fd = *made;
    req.rules = pass(*made);
  }
  // Removed again whatever way the start ends, unless it is handed on.
  struct TreeCgroup {
    std::string path;
    ~TreeCgroup() { end_tree_cgroup(path); }
  } tree_cgroup;
  FdGuard cgroup_fd;
  if (req.flags & kp::kSubreaper) {
    auto [path, fd] = make_tree_cgroup();
    if (fd >= 0) {
      tree_cgroup.path = std::move(path);
      cgroup_fd.fd = fd;
      req.cgroup = pass(fd);
    }
  }
  if (fds.size() > kp::kMaxFds) return std::unexpected(fmt::format("more than {} descriptors for one child", kp::kMaxFds));
  for (const auto& l : prepare_limits(cmd.limits)) req.limits.push_back({l.resource, l.value.rlim_cur});
  req.path = prep->path;
  req.argv = std::move(prep->argv);
  req.envp = std::move(prep->envp);
  const std::string body = kp::encode(req);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return os_err(errno);
  FdGuard ours{sv[0]}, theirs{sv[1]};
  // Its number must not be one the file actions below replace.
  if (theirs.fd <= kp::kSocketFd) {
    int high = ::fcntl(theirs.fd, F_DUPFD_CLOEXEC, kp::kSocketFd + 1);
    if (high < 0) return os_err(errno);
    close_fd(theirs.fd);
    theirs.fd = high;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, kp::kSocketFd);
  // Started from our descriptor of it (see find_keeper), which it closes.
  const bool by_descriptor = ::access("/proc/self/fd", X_OK) == 0;
  if (by_descriptor) posix_spawn_file_actions_adddup2(&actions, program->fd, kp::kSocketFd + 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, kp::kSocketFd + (by_descriptor ? 2 : 1));
  // It starts with every signal blocked and none ignored: no handler of
  // ours, no Ctrl-C to our group, and its children are its own to reap.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = kp::kProgramName;
  char* argv[] = {arg0.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t keeper = -1;
  const std::string by_fd = fmt::format("/proc/self/fd/{}", kp::kSocketFd + 1);
  int spawned =
      ::posix_spawn(&keeper, by_descriptor ? by_fd.c_str() : program->path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0)
    return std::unexpected(fmt::format("cannot start {}: {}", program->path, qy::text::os_error_text(spawned)));
  close_fd(theirs.fd);

  // The head carries the descriptors; the body follows.
  kp::Head head;
  head.body_size = static_cast<std::uint32_t>(body.size());
  head.fds = static_cast<std::uint32_t>(fds.size());
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
  iovec iov{&head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  while ((sent = ::sendmsg(ours.fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  const int send_errno = sent < 0 ? errno : 0;
  // A head cut short is all a stream socket's sendmsg leaves unsent when
  // interrupted: its rest goes like the body.
  bool delivered = sent >= 0 && send_all(ours.fd, reinterpret_cast<const char*>(&head) + sent,
                                         sizeof head - static_cast<std::size_t>(sent)) &&
                   send_all(ours.fd, body.data(), body.size());
  const int body_errno = delivered ? 0 : sent < 0 ? send_errno : errno;
  close_fd(write_rules.fd);
  close_fd(cgroup_fd.fd);
  if (!delivered) {
    // The keeper waits for a request it will not get: ours to end, never
    // to wait on. It is our unreaped child, so its pid is its own.
    ::kill(keeper, SIGKILL);
    reap(keeper);
    return std::unexpected("cannot send the child's start to its keeper: " +
                           qy::text::os_error_text(body_errno ? body_errno : EPIPE));
  }

  kp::EventRecord first{};
  int child_fd = -1;
  bool answered = read_first_event(ours.fd, first, child_fd);
  if (answered && first.kind == kp::kNoCgroup) {
    forget_cgroup_base();
    answered = read_first_event(ours.fd, first, child_fd);
  }
  if (!answered || first.kind != kp::kStarted) {
    if (child_fd >= 0) ::close(child_fd);
    int ws = 0;
    reap(keeper, &ws);
    if (answered && first.kind == kp::kFailed) {
      if (first.value == EACCES && cmd.user && (req.flags & kp::kSwitchUser)) {
        if (auto closed = closed_to(req.path, *cmd.user); !closed.empty())
          return std::unexpected(fmt::format("cannot start {} as {}: that user cannot enter {}", req.path,
                                             name_of_user(cmd.user->uid), closed));
      }
      return os_err(first.value);
    }
    return std::unexpected("the child's keeper ended before starting it (" + keeper_end_text(ws) + ")");
  }
  ::fcntl(ours.fd, F_SETFL, ::fcntl(ours.fd, F_GETFL) | O_NONBLOCK);
  Started s;
  s.pid = first.value;
  s.keeper.pid = keeper;
  s.keeper.sock = ours.release();
  s.keeper.child = child_fd;
  s.keeper.cgroup = std::exchange(tree_cgroup.path, {});
  // Our unreaped child: the pid is its own until we wait for it.
  s.keeper.self = kp::pidfd_open(keeper);
  return s;
}

// ---- our side of a keeper ----------------------------------------------------

// Takes the keeper's reports that have arrived; true once the child's exit
// is known (or the keeper is gone, which ends the tree as well).
bool read_events(detail::Keeper& k) {
  while (!k.gone && k.sock >= 0) {
    kp::EventRecord e{};
    ssize_t n = ::recv(k.sock, &e, sizeof e, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof e)) {
      if (e.kind == kp::kExitCode) k.exit = ExitStatus{e.value, std::nullopt, std::nullopt};
      else if (e.kind == kp::kExitSignal) k.exit = ExitStatus{std::nullopt, e.value, std::nullopt};
      else if (e.kind == kp::kGuardLost) k.guard_lost = true;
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
    pollfd p{k.sock, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
}

// The child's end as the kernel kept it, for a child whose keeper died
// before telling: readable from its pidfd once it has been reaped.
std::optional<ExitStatus> status_from_pidfd(int pidfd) {
  if (pidfd < 0) return std::nullopt;
  PidfdInfo info{};
  info.mask = kPidfdInfoExit;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0 || !(info.mask & kPidfdInfoExit)) return std::nullopt;
  const int ws = info.exit_code;
  if (WIFEXITED(ws)) return ExitStatus{WEXITSTATUS(ws), std::nullopt, std::nullopt};
  if (WIFSIGNALED(ws)) return ExitStatus{std::nullopt, WTERMSIG(ws), std::nullopt};
  return std::nullopt;
}

// Ends the child's tree and reaps the keeper: shutting our side starts the
// end, the keeper's end of file says it is done, and its guard exits after
// it. A tree that outlasts the grace and the slack is left to a thread to
// reap, so no call waits much past the SIGKILL.
ExitStatus finish(detail::Keeper& k) {
  if (k.pid <= 0) return k.exit.value_or(ExitStatus{});
  ::shutdown(k.sock, SHUT_WR);
  const auto deadline = Clock::now() + kTermGrace + kFinishSlack;
  bool guard_done = false;
  for (;;) {
    read_events(k);
    if (k.gone && k.self >= 0 && !guard_done) {
      pollfd p{k.self, POLLIN, 0};
      guard_done = ::poll(&p, 1, 0) > 0;
    }
    if (k.gone && (guard_done || k.self < 0)) break;
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{k.gone ? -1 : k.sock, POLLIN, 0}, {k.self, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(left));
  }
  // What is left of the tree once its keeper is gone (both it and its guard
  // killed, say), and a keeper or guard that did not finish (stopped).
  if (!k.cgroup.empty()) {
    end_tree_cgroup(k.cgroup);
    read_events(k);
    if (k.self >= 0 && !guard_done) {
      pollfd p{k.self, POLLIN, 0};
      guard_done = ::poll(&p, 1, static_cast<int>(milliseconds(kFinishSlack).count())) > 0;
    }
  }
  const pid_t pid = std::exchange(k.pid, -1);
  ExitStatus status = k.exit.value_or(ExitStatus{});
  if (k.gone && (guard_done || k.self < 0)) {
    int ws = 0;
    reap(pid, &ws);
    if (!(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) || k.guard_lost) {
      status.keeper_end = keeper_end_text(ws);
      if (!k.exit) {
        if (auto kept = status_from_pidfd(k.child)) {
          status.code = kept->code;
          status.signal = kept->signal;
        }
      }
    }
  } else {
    try {
      std::thread([pid] { reap(pid); }).detach();
    } catch (const std::system_error&) {
      reap(pid);
    }
  }
  close_fd(k.sock);
  close_fd(k.child);
  close_fd(k.self);
  return status;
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
  std::string text;
  if (code) {
    text = fmt::format("exit status {}", *code);
  } else if (signal) {
    const char* name = ::strsignal(*signal);
    text = name ? fmt::format("signal {} ({})", *signal, name) : fmt::format("signal {}", *signal);
  }
  if (keeper_end) return (text.empty() ? "not known: " : text + "; ") + "its keeper was " + *keeper_end;
  return text.empty() ? "unknown status" : text;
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

std::optional<std::string> folder_closed_to(const std::filesystem::path& path, const Identity& user) {
  auto closed = closed_to(path.string(), user);
  if (closed.empty()) return std::nullopt;
  return closed;
}

std::string user_text(uid_t uid) { return name_of_user(uid); }

Result<std::string> keeper_program_path() {
  auto k = keeper_program();
  if (!k) return std::unexpected(k.error());
  return k->path;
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
  // What the child leaves running ends at its exit, or once the grace for
  // late output is over.
  auto started = start(cmd, stdio, opts.stop_at_exit ? opts.exit_grace : milliseconds(0));
  if (!started) return std::unexpected(started.error());
  detail::Keeper& keeper = started->keeper;
  // Whatever way this call ends, the child's whole tree ends with it.
  struct Finish {
    detail::Keeper& k;
    ~Finish() { finish(k); }
  } finish_guard{keeper};
  close_fd(in_child.fd);
  close_fd(out_child.fd);
  close_fd(err_child.fd);

  Output result;
  Sink out_sink{result.out, opts.stdout_cap, opts.stdout_keep};
  Sink err_sink{result.err, opts.stderr_cap, opts.stderr_keep};
  std::string_view feed = opts.stdin_data && !opts.stdin_fd ? std::string_view(*opts.stdin_data) : std::string_view();
  if (in_parent.fd >= 0 && feed.empty()) close_fd(in_parent.fd);

  // Until the child has ended and (unless stop_at_exit) both pipes are at
  // end of file; the child's end is reported by its keeper, which then ends
  // what the child left running, so the pipes' writers go too. Once the
  // keeper is done with the tree, whoever still holds a pipe is not of it:
  // what is buffered is taken and the call answers.
  bool ended = false;
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    if (!ended || !keeper.gone) ended = read_events(keeper) || ended;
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
    if (ended && keeper.gone) {
      if (out_parent.fd >= 0) drain(out_parent.fd, out_sink);
      if (err_parent.fd >= 0) drain(err_parent.fd, err_sink);
      break;
    }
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
    if (!keeper.gone) { idx_pid = n; fds[n++] = {keeper.sock, POLLIN, 0}; }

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
      signal_group(keeper, SIGKILL);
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
    if (idx_pid >= 0 && fds[idx_pid].revents) ended = read_events(keeper) || ended;
  }
  out_sink.finish();
  err_sink.finish();

  if (result.timed_out || result.cancelled) {
    signal_group(keeper, SIGKILL);
    // Bounded: a keeper the child stopped reports nothing (finish ends it).
    await_exit(keeper, Clock::now() + kTermGrace + kFinishSlack);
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

bool Child::send_signal(int sig) {
  if (status_ || pid_ <= 0) return false;
  return signal_group(keeper_, sig);
}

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
    signal_group(keeper_, SIGTERM);
    if (!await_exit(keeper_, Clock::now() + grace)) {
      signal_group(keeper_, SIGKILL);
      await_exit(keeper_, Clock::now() + kTermGrace + kFinishSlack);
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
  auto started = start(cmd, stdio, milliseconds(0));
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
