// Helpers for tests: a fresh temporary spool/home/state tree per test, scoped
// environment changes, a free loopback port, and starting a program as a
// child on a port and waiting until it accepts connections.
// Environment changes are process-wide: use them from one thread, and not
// while other threads read the environment. Everything else is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::testing {

class LineWatch;

using Path = std::filesystem::path;

// Sets and unsets environment variables, restoring every touched variable
// to its earlier value (or absence) when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  void restore();

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A whole file's bytes ("" when it cannot be read), and a file written
// whole with exactly the given bytes.
// Copies of `programs` (file names kept) in a folder made for them,
// `dir`/programs, mode 0755, with `dir` given search rights for all: for a
// test that hands a program to another user, since the checkout may sit in
// a private folder (a home folder of mode 0700) that user cannot enter. A
// copied program that starts children takes the keeper along
// (qy::proc::keeper_program_path()). Returns the folder.
std::filesystem::path programs_for_others(const std::filesystem::path& dir,
                                          const std::vector<std::filesystem::path>& programs);

std::string slurp(const std::filesystem::path& p);
void put(const std::filesystem::path& p, std::string_view bytes);

// Peak resident set of this process, in KiB.
long peak_rss_kib();

// Processes of the group that are not zombies (a killed child not yet
// reaped counts as gone), read from /proc.
int live_group_members(int pgid);

// AddressSanitizer keeps freed memory resident in its quarantine, so a bound
// on the peak resident set says nothing there.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kResidentSetBounds = false;
#else
inline constexpr bool kResidentSetBounds = true;
#endif

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillory-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const Path& path() const { return path_; }

 private:
  Path path_;
};

// A temporary tree with spool/, home/ and state/ (state/ipfs/ too). Sets
// nothing until apply_env() is called; the destructor restores the
// environment and removes the tree.
class TestHome {
 public:
  TestHome();
  const Path& root() const { return dir_.path(); }
  Path spool() const { return root() / "spool"; }
  Path home() const { return root() / "home"; }
  Path state() const { return root() / "state"; }

  // The variables a program under test should see, as NAME=VALUE:
  // UUCP_SPOOL, HOME, MESH_DATA_DIR, QUILLORY_STATE_DIR, IPFS_PATH.
  std::vector<std::string> env() const;
  // Sets those variables in this process until restore_env() or destruction.
  void apply_env();
  void restore_env() { env_.restore(); }

 private:
  TempDir dir_;
  ScopedEnv env_;  // destroyed before dir_
};

// A loopback TCP port that was free a moment ago, for a server the test
// starts: taken below the kernel's range for ports it picks itself, and
// claimed for this process, so no other test, stand-in or outgoing
// connection is given it meanwhile.
std::uint16_t free_port();

// A loopback TCP port held bound but never listening for as long as the
// object lives: connections to it are refused, and no other test can take
// it meanwhile (a port from free_port() can be taken by a parallel test).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A user id that no account names and no process runs as, for outside code
// a test runs under root: the kernel's process cap then counts that test's
// tasks alone (nobody is shared with parallel tests, another checkout's
// suite and the host's own daemons). Distinct between the processes of a
// machine, as it is taken from the caller's pid.
uid_t idle_uid();

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(std::uint16_t port);

// True when an executable of that name is in a folder of this process's
// PATH. Tests that drive the real program skip through QY_NEEDS_PROGRAM
// (tests/support/needs.hpp) when it is false.
bool on_path(std::string_view program);

struct SpawnOptions {
  // NAME=VALUE entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  bool inherit_env = true;
  // Where the child's stdout and stderr go; unset keeps the test's own.
  std::optional<Path> output_file;
  // Stdout goes to a pipe read by the child's LineWatch (output()), for
  // tests that wait for a banner line; stderr goes where output_file says.
  bool watch_stdout = false;
  std::optional<Path> working_dir;
  std::chrono::milliseconds ready_timeout{15000};
};

// A child program that listens on a loopback port. It runs in its own
// process group; stop() (and the destructor) sends SIGTERM to the group,
// then SIGKILL after a grace period.
class Child {
 public:
  // Starts program (a path, or a name looked up in PATH) with args and waits
  // until it accepts connections on 127.0.0.1:port, or fails when it exits
  // first or the wait runs out. Port 0 waits for nothing (a program that
  // serves no port, or whose banner the test waits for through output()).
  static std::expected<Child, std::string> start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::uint16_t port, SpawnOptions opts = {});
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // The watched stdout (SpawnOptions::watch_stdout), else nullptr. It lives
  // as long as this object, and keeps what was read after the child ended.
  LineWatch* output() const { return out_.get(); }
  bool running();
  // Stops the child; returns its wait status (or -1 when already reaped).
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  Child(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int status_ = -1;
  std::shared_ptr<LineWatch> out_;
};

}  // namespace qy::testing
