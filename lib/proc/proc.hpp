// Child processes: run a program from an argument vector (never a shell
// string), with an explicit environment and working directory, stdin bytes
// fed, stdout and stderr captured concurrently with a size cap, and a
// timeout that kills the child's whole process group. `spawn` starts a
// long-running child (a server, a worker) and hands back its pid and pipes.
//
// Every child runs in a process group of its own, with the default signal
// dispositions and an empty signal mask, and inherits no descriptor above 2.
// Errors are the operating-system text ("No such file or directory (os error
// 2)") or a short plain message; callers add which program and why.
// `run` and `spawn` are safe to call from any thread; a `Child` object is
// used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::proc {

template <typename T>
using Result = std::expected<T, std::string>;

// The child's environment: this process's environment or an empty one, with
// changes applied in order (a value sets the variable, nullopt removes it).
struct Environment {
  bool inherit = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;

  static Environment inherited() { return {}; }
  static Environment empty() { return Environment{false, {}}; }
  // Exactly these variables and nothing else.
  static Environment only(std::vector<std::pair<std::string, std::string>> vars);

  Environment& set(std::string name, std::string value);
  Environment& unset(std::string name);
};

struct Command {
  Command() = default;
  Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  // A path to the program. Without `search_path` it is used as given (a
  // relative path is taken from the child's working directory).
  std::string program;
  // argv[1..]; each element reaches the child as one argument, unchanged.
  std::vector<std::string> args;
  // Look a program name without "/" up in PATH (the child's PATH when the
  // environment sets one, else this process's). Empty PATH entries, which
  // would mean the current directory, are skipped.
  bool search_path = false;
  // argv[0]; defaults to `program`.
  std::optional<std::string> argv0;
  Environment env;
  std::optional<std::filesystem::path> cwd;
};

inline constexpr std::size_t kDefaultOutputCap = 16u << 20;

struct RunOptions {
  // Bytes written to the child's stdin, which is then closed. Without them
  // stdin is /dev/null.
  std::optional<std::string> stdin_data;
  // Output beyond the cap is read and discarded (the child never blocks on
  // a full pipe) and the stream is flagged truncated.
  std::size_t stdout_cap = kDefaultOutputCap;
  std::size_t stderr_cap = kDefaultOutputCap;
  // When it passes, the child's process group gets SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it

  bool success() const { return code && *code == 0; }
  // "exit status 3", "signal 9 (Killed)".
  std::string describe() const;
};

struct Captured {
  std::string bytes;
  bool truncated = false;
};

struct Output {
  Captured out;
  Captured err;
  ExitStatus status;
  bool timed_out = false;

  bool success() const { return !timed_out && status.success(); }
};

// Runs the command to completion. Fails only when the child cannot be
// started (no such program, bad working directory, NUL byte in an argument);
// a non-zero exit, a signal or a timeout are reported in Output.
Result<Output> run(const Command& cmd, const RunOptions& opts = {});

// Finds an executable regular file named `name` in a colon-separated list of
// directories; nullopt when none is found.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_list);

enum class Stdio { null, inherit, pipe };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
};

// A started child. Destroying a child that still runs stops it (see stop).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for (blocking, close-on-exec), else -1.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // The exit status once the child has ended; never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits up to `limit` for the child to end.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  ExitStatus wait();
  // SIGTERM to the process group, up to `grace` for the child to end, then
  // SIGKILL to the group. Returns at once when the child has already ended.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  friend Result<Child> spawn(const Command&, const SpawnOptions&);
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const Command& cmd, const SpawnOptions& opts = {});

}  // namespace qy::proc
