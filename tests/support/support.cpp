/*
 * Gives tests private folders, environment changes, loopback ports and child processes, with
 * objects that undo their own work when they are destroyed. A server test can take a port from
 * free_port() and pass it to Child::start(), which polls both the process and the port;
 * Child::stop() then ends the whole process group, and the destructor and move assignment go
 * through it too. Port claims are shared between test processes through lock files in one common
 * folder, and a claim lasts until its process exits. A folder or socket that cannot be had throws,
 * while a child that does not start or come up is returned as an error string.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tests/support/line_watch.hpp"

extern char** environ;

namespace qy::testing {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a reader started
// after put() returns sees the whole file. Earlier content is truncated.
void put(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::filesystem::path programs_for_others(const std::filesystem::path& dir,
                                          const std::vector<std::filesystem::path>& programs) {
  namespace stdfs = std::filesystem;
  struct stat st {};
  // Adds search rights to the bits already there and takes none away: 0700 becomes 0711, which
  // lets other users pass through to a known name but not list the folder.
  if (::stat(dir.c_str(), &st) != 0 || ::chmod(dir.c_str(), (st.st_mode & 07777) | 0111) != 0)
    throw std::runtime_error("cannot open " + dir.string() + " to other users: " + qy::text::last_os_error());
  const stdfs::path folder = dir / "programs";
  stdfs::create_directories(folder);
  // The mode is set explicitly because the umask also applies to new folders: under 077 this one
  // would be 0700 and shut the other user out.
  stdfs::permissions(folder, stdfs::perms(0755));
  for (const auto& p : programs) {
    std::error_code ec;
    // Overwriting lets a second call with the same dir refresh the copies. Two programs with the
    // same file name end up as one file, the later one.
    if (!stdfs::copy_file(p, folder / p.filename(), stdfs::copy_options::overwrite_existing, ec))
      throw std::runtime_error("cannot copy " + p.string() + ": " + ec.message());
    stdfs::permissions(folder / p.filename(), stdfs::perms(0755));
  }
  return folder;
}

// ---- environment ----------------------------------------------------------

void ScopedEnv::remember(const std::string& name) {
  // Only the first touch of a name is saved. With A unset at first, set("A", "1") and set("A",
  // "2") leave one entry without a value, so restore() unsets A instead of going back to "1".
  for (const auto& s : saved_)
    if (s.first == name) return;
  const char* v = std::getenv(name.c_str());
  // The value is copied at once, since the pointer from getenv may not survive the coming setenv.
  // An empty variable is kept as "", apart from an absent one.
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives this in KiB already. It is a high-water mark, so it does not fall when memory is
  // freed.
  return u.ru_maxrss;
}

int live_group_members(int pgid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // read after the last one: "12 (a) b) S 1 12" gives state S, parent 1 and group 12.
    const auto close = stat.rfind(')');
    // A process can end between the listing and the read; slurp() then gives "" and the entry is
    // skipped here.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
      ++n;
  }
  return n;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
  // Emptying the list makes a second call do nothing, as when ~ScopedEnv() follows
  // TestHome::restore_env(), and lets a later set() save the values of that time.
  saved_.clear();
}

// ---- temporary trees ------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp writes the chosen name over the X's, so it needs a mutable string that ends in them.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp: " + qy::text::last_os_error());
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A child ending just now may still add a file while the tree goes, which
  // fails the removal: try again for a moment rather than leave the tree.
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // Stops on success, or when the tree is gone in spite of an error. Otherwise 50 tries with 20
    // ms between them give up after about a second, without throwing from the destructor.
    if (!ec || !std::filesystem::exists(path_, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TestHome::TestHome() {
  for (const char* sub : {"spool", "home", "state", "state/ipfs"})
    std::filesystem::create_directories(root() / sub);
}

// The entries have the form SpawnOptions::env takes, so a child can be pointed at this tree
// without apply_env() changing the test process.
std::vector<std::string> TestHome::env() const {
  return {
      "UUCP_SPOOL=" + spool().string(),
      "HOME=" + home().string(),
      "MESH_DATA_DIR=" + home().string(),
      "QUILLORY_STATE_DIR=" + state().string(),
      "IPFS_PATH=" + (state() / "ipfs").string(),
  };
}

void TestHome::apply_env() {
  for (const auto& kv : env()) {
    // The first '=' ends the name, so a path that contains '=' stays whole in the value.
    auto eq = kv.find('=');
    env_.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
}

// ---- ports ----------------------------------------------------------------

namespace {

// Binds or connects a fresh socket to 127.0.0.1:port; true when that worked.
bool on_loopback_socket(std::uint16_t port, int (*op)(int, const sockaddr*, socklen_t)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = op(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ports handed out are claimed with a lock file held until the test process
// ends: tests run side by side, and the kernel may offer one released port
// to two of them before either server binds it (the second server then fails
// to bind while its test talks to the first one).
bool claim_port(std::uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/quillory-test-ports";
    ::mkdir(d.c_str(), 01777);
    return d;
  }();
  const std::string path = fmt::format("{}/{}", dir, port);
  // The lock is the claim, not the file: one left by an ended process does not block its port.
  // O_CLOEXEC keeps the descriptor out of started programs, which would otherwise hold the lock
  // after this process has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no claim possible: fall back to the kernel's word
  // An flock belongs to the opened file, so a second open in this same process is refused as well,
  // and a port claimed here earlier is not claimed twice.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  static std::mutex mu;
  static auto* held = new std::vector<int>();  // released when the process exits
  // The flock has settled who owns the port; the mutex only guards the list against free_port()
  // calls on other threads.
  std::lock_guard lock(mu);
  held->push_back(fd);
  return true;
}

// Lets the kernel pick by binding to port 0 and reads the choice back. The socket is closed before
// returning, so the port is free to others again until the caller claims it.
std::uint16_t bound_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + qy::text::last_os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is taken before close(), which may change errno.
    std::string err = qy::text::last_os_error();
    ::close(fd);
    throw std::runtime_error("bind: " + err);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether nothing on this host holds port on 127.0.0.1 (a bind without
// address reuse succeeds).
bool bindable(std::uint16_t port) { return on_loopback_socket(port, ::bind); }

// The kernel's range for ports it picks itself (bind to port 0, outgoing
// connections).
std::pair<unsigned, unsigned> ephemeral_range() {
  unsigned lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A half-read line may already have changed lo, so both ends go back to the defaults together.
    if (std::fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768, hi = 60999;
    std::fclose(f);
  }
  return {lo, hi};
}

}  // namespace

namespace {

bool a_process_runs_as(uid_t uid) {
  DIR* d = ::opendir("/proc");
  // Without /proc the answer is "no", and idle_uid() then rests on the account lookup and the pid
  // alone.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st {};
    // A process that ends after readdir() named it makes fstatat() fail and is passed over.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && st.st_uid == uid) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

uid_t idle_uid() {
  // Above every pid (pid_max is at most 2^22), so two processes never get
  // the same id; a step of 2^22 keeps that when an id is taken.
  constexpr uid_t kBase = 1u << 30, kStep = 1u << 22;
  // Pid 1000 gives 1073741824 + 1000 = 1073742824; if an account or process has that id, the next
  // try is 4194304 higher, at 1077937128.
  for (uid_t uid = kBase + static_cast<uid_t>(::getpid());; uid += kStep)
    if (::getpwuid(uid) == nullptr && !a_process_runs_as(uid)) return uid;
}

std::uint16_t free_port() {
  // Below the kernel's own range, a port handed out here cannot meanwhile
  // go to a stand-in bound to port 0 or to an outgoing connection.
  const auto [lo, hi] = ephemeral_range();
  // The 10000 ports just below the kernel's range are used. The bound keeps the first of them
  // above 2000, clear of the privileged ports under 1024.
  if (lo > 12000) {
    const unsigned first = lo - 10000, count = 10000;
    // Starting from the pid spreads parallel test processes over the range. With lo at 32768, pid
    // 1234 starts at 9772046, which is 2046 modulo 10000, so its first candidate is 22768 + 2046 =
    // 24814.
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
    for (unsigned tries = 0; tries < count; ++tries) {
      const auto port = static_cast<std::uint16_t>(first + next.fetch_add(1) % count);
      // The claim comes first, so that no other claimant can be handed the port between the bind
      // test and the return. A claimed port that proves to be in use is passed over.
      if (claim_port(port) && bindable(port)) return port;
    }
  }
  // Reached when the kernel's range starts too low or none of the 10000 ports could be had.
  // Attempts 0 to 63 insist on a claim; attempt 64 returns its port either way, so the loop ends.
  for (int attempt = 0;; ++attempt) {
    const std::uint16_t port = bound_free_port();
    if (claim_port(port) || attempt >= 64) return port;
  }
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + qy::text::last_os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string err = qy::text::last_os_error();
    ::close(fd_);
    throw std::runtime_error("bind: " + err);
  }
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The probe is a real connection that is closed at once, so the server under test sees a client
// that sends nothing.
bool accepts_connections(std::uint16_t port) { return on_loopback_socket(port, ::connect); }

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return qy::proc::find_in_path(program, path ? path : "").has_value();
}

// ---- child programs -------------------------------------------------------

namespace {

// Each name comes out once, at its first place and with its last value: inherited A=1 and B=2 with
// A=3 in opts.env give A=3, B=2. The child therefore never has to choose between duplicates.
std::vector<std::string> build_env(const SpawnOptions& opts) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = kv;
  };
  if (opts.inherit_env)
    for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : opts.env) put(kv);
  std::vector<std::string> out;
  for (const auto& n : order) out.push_back(vars[n]);
  return out;
}

std::string describe_status(int st) {
  if (WIFEXITED(st)) return fmt::format("exited with status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("was killed by signal {}", WTERMSIG(st));
  return "ended";
}

}  // namespace

std::expected<Child, std::string> Child::start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::uint16_t port, SpawnOptions opts) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, so that vector must not change until the spawn
  // is done. The same holds for envp and env_s.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of other programs started meanwhile, which could hold the pipe
  // open; the child's copy made by dup2 on descriptor 1 does not carry the flag.
  if (opts.watch_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected("pipe: " + qy::text::last_os_error());
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (opts.output_file) {
    // File actions run in the order they are added. Stderr is opened before stdout is made a copy
    // of it, and before the change of folder, so a relative output_file is taken from the test's
    // own folder.
    posix_spawn_file_actions_addopen(&fa, 2, opts.output_file->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!opts.watch_stdout) posix_spawn_file_actions_adddup2(&fa, 2, 1);
  }
  if (opts.watch_stdout) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (opts.working_dir) posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir->c_str());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what
  // kill(-pid_) in stop() depends on.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child would otherwise inherit this thread's blocked signals; with SIGTERM blocked, stop()
  // would have to wait out its whole grace period.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = -1;
  // A bare name is looked up in the PATH of this process, not in one given through opts.env.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent kept its write end open, the reader would not see the end of the output after
  // the child had gone.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  std::shared_ptr<LineWatch> out;
  if (out_pipe[0] >= 0) {
    if (rc == 0) out = std::make_shared<LineWatch>(out_pipe[0]);
    ::close(out_pipe[0]);
  }
  // posix_spawn returns its error number instead of setting errno, so the text is made from rc.
  if (rc != 0) return std::unexpected(program + ": " + qy::text::os_error_text(rc));

  // From here the object owns the process, and an early return below stops its group through the
  // destructor.
  Child child(pid, port);
  child.out_ = std::move(out);
  if (port == 0) return child;
  // What it printed, for the reason it did not come up.
  auto printed = [&child] {
    if (!child.out_) return std::string();
    child.out_->wait_end(std::chrono::milliseconds(200));
    return "; its output: " + qy::text::debug_quoted(child.out_->text());
  };
  auto deadline = std::chrono::steady_clock::now() + opts.ready_timeout;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      // The process is reaped, so its number may be given out again; clearing it keeps the
      // destructor from signalling a stranger's group.
      child.pid_ = -1;
      child.status_ = st;
      return std::unexpected(
          fmt::format("{} {} before accepting connections on port {}{}", program,
                      describe_status(st), port, printed()));
    }
    if (accepts_connections(port)) return child;
    // Checked after the probe, so even a timeout of zero tries the port once.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(fmt::format("{} did not accept connections on port {} within {}{}",
                                         program, port,
                                         qy::text::format_elapsed(opts.ready_timeout), printed()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The source is left with pid -1, so its destructor returns at once and only the new object
// signals the child.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), port_(o.port_), status_(o.status_), out_(std::move(o.out_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The old child is ended before its pid is overwritten, which can block for the grace period.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    port_ = o.port_;
    status_ = o.status_;
    out_ = std::move(o.out_);
  }
  return *this;
}

Child::~Child() { stop(); }

std::string Child::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // This check also reaps an ended child; the status is kept, and a later stop() returns it.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::stop(std::chrono::milliseconds grace) {
  // Besides making a second stop() harmless, this keeps pid -1 away from kill(-pid_), which would
  // address process 1.
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Waited for without reaping: while the leader is unreaped its group id
  // cannot pass to a new process, so the last kill below reaches only what
  // is left of this child's group.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    // With WNOHANG and nothing to report, waitid succeeds and leaves si_pid at 0, so a match means
    // that the leader has ended.
    if (info.si_pid == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Children of the child may linger in the group.
  ::kill(-pid_, SIGKILL);
  int st = 0;
  // Reaps the leader, blocking if SIGKILL has yet to take effect, and starts over when a signal
  // handler interrupts the wait.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = st;
  return st;
}

}  // namespace qy::testing
