// Child processes: run a program from an argument vector (never a shell
// string), with an explicit environment and working directory, stdin bytes
// fed, stdout and stderr captured concurrently with a size cap (keeping the
// first or the last bytes) or sent to files, a timeout and a cancel
// predicate that kill the child's whole process group, resource limits and
// another user to run as.
// `spawn` starts a long-running child (a server, a worker) and hands back
// its pid and pipes; `detach` and `spawn_detached` leave a child to a reaper
// thread.
//
// A child and everything it starts end with the call or object that owns
// it: when `run` returns, when a Child is waited for, stopped or destroyed,
// when a detached child ends, or when this process dies; and what the child
// leaves running ends as soon as the child itself has exited. Each child is
// started by the keeper program, quillory-keeper (a child subreaper with a
// guard above it; see lib/proc/keeper/main.cpp), so descendants that leave
// the child's process group (setsid, a double fork) are found too; they get
// SIGTERM, then SIGKILL after 2 s, and are reaped, and no call waits much
// longer than that for them. Should the keeper die, its guard ends the tree
// (and the other way round) within about a second, and the child's status
// says so. Where we may make cgroups (version 2: as root, or in a cgroup
// delegated to our user) the tree also runs in a cgroup of its own, which
// is ended as a whole (cgroup.kill) once the keeper is gone, so a tree whose
// keeper and guard were both killed at once (by the child itself, or from
// outside) ends too: at once for `run`, a detached child and a Child being
// waited for, at the next look (try_wait, wait, stop, destruction) for a
// Child nobody waits on. Without that (an unprivileged owner with no
// delegated cgroup, a kernel before 5.14) a child that kills its keeper and
// its guard together leaves what it started running, as a child running as
// our own user could also move itself out of its cgroup: posted code runs
// as another user (see outside_code_user), which can signal neither.
// A child started with `may_start_server` gets no cgroup (its server is
// meant to outlive it). Child pids are the ones the whole system sees.
// The keeper is looked for beside the running program, then in
// ../libexec/quillory from the program's folder, then where the build tree
// made it, and opened at the first start: later ones start it from that
// descriptor. A start fails, naming the places, when it is in none, or
// naming the folder and the user when a folder on the way is closed to us;
// a child that runs as another user and cannot enter a folder on the way
// to its program fails the same way ("cannot start /x/p as nobody (uid
// 65534): that user cannot enter /x").
//
// Every child runs in a process group of its own, with the default signal
// dispositions and an empty signal mask, and inherits no descriptor above 2
// except those its Command names in `extra_fds`. Signals reach it by pidfd
// (Child::send_signal), never by a pid that may have been reused: a Child's
// pid() is for logs and answers.
// Errors are the operating-system text ("No such file or directory (os error
// 2)") or a short plain message; callers add which program and why.
// `run` and `spawn` are safe to call from any thread; a `Child` object is
// used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Resource limits for a child, each set as both its soft and hard limit
// (lowered to the current hard limit when that is smaller, so an
// unprivileged caller never fails to start the child over it).
struct Limits {
  // RLIMIT_CPU: seconds of processor time; the kernel kills the child
  // (SIGKILL) when it has used them.
  std::optional<std::uint64_t> cpu_seconds;
  // RLIMIT_AS: bytes of address space; allocations past it fail.
  std::optional<std::uint64_t> address_space;
  // RLIMIT_NOFILE: open descriptors.
  std::optional<std::uint64_t> open_files;
  // RLIMIT_NPROC: processes of the child's user, counted across the whole
  // system (the kernel does not apply it to root).
  std::optional<std::uint64_t> processes;
  // RLIMIT_FSIZE: the largest file the child may write, in bytes.
  std::optional<std::uint64_t> file_size;

  bool any() const { return cpu_seconds || address_space || open_files || processes || file_size; }
};

// A descriptor of ours that the child gets as descriptor `child`. `parent`
// is borrowed: it is not closed, and must stay open until the call that
// starts the child returns.
struct ExtraFd {
  int parent = -1;
  int child = -1;  // 3 or above
};

// A user and group a child runs as, with no supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whom code that a request names or posts runs as: nobody while we are
// root, since the kernel applies no process cap to root (`name` picks
// another unprivileged user, and root itself is refused; a decimal number
// is a user id, whose group is its account's or else the same number);
// nullopt when we are not root, as we are unprivileged already. Errors: no
// such user, or a name or id of uid 0.
Result<std::optional<Identity>> outside_code_user(std::string_view name = "nobody");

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
  // Inherited besides 0, 1 and 2 (a DevTools pipe on 3 and 4, say).
  std::vector<ExtraFd> extra_fds;
  Limits limits;
  // The child's file creation mask (a browser that recreates its own log
  // file, say); none: ours.
  std::optional<mode_t> umask;
  // Run as this user (set after the limits, so they bind it); none, or the
  // user and group we are: ours.
  std::optional<Identity> user;
  // When set, the child and everything it starts may create, write, rename
  // or remove files only beneath these paths (a directory, or one file such
  // as /dev/null); reading is not limited. Enforced by the kernel (Landlock)
  // for the child's whole tree; the start fails when the kernel cannot.
  std::optional<std::vector<std::filesystem::path>> write_only_beneath;
  // The child starts a server meant to outlive it (tmux starting its
  // session server on first use): descendants that leave the child's
  // process group are left running. The group still ends with the call.
  bool may_start_server = false;
};

inline constexpr std::size_t kDefaultOutputCap = 16u << 20;

// Default deadlines for children whose program sets none of its own: no
// child is waited for without a limit, since a hung tool would hold its
// caller's thread for ever. A program may make a value configurable; it
// never passes no timeout at all.
namespace deadline {
// A question with a quick answer: "--version", "date", "sudo -n true",
// "tmux has-session", a browser's close.
inline constexpr std::chrono::seconds probe{10};
// One call of a tool that answers a request: a secrets decrypt, a plug-in
// host's invoke, an outside HTTP tool.
inline constexpr std::chrono::seconds call{60};
// A read over a whole tree or plan: a pipeline inspect, a listing.
inline constexpr std::chrono::seconds inspect{120};
// A checker's run over one module or file: a proof check, a linter.
inline constexpr std::chrono::seconds check{300};
// A version-control transfer or walk: clone, fetch, push, log.
inline constexpr std::chrono::minutes vcs{15};
// A build, a deploy, a publish script, a refresh or comparison of a
// deployment.
inline constexpr std::chrono::minutes build{30};
}  // namespace deadline

// Which bytes a capped stream keeps: the first cap bytes, or the last.
enum class Keep { head, tail };

struct RunOptions {
  // Bytes written to the child's stdin, which is then closed. Without them
  // stdin is /dev/null.
  std::optional<std::string> stdin_data;
  // Instead, the child reads this descriptor of ours (borrowed, not
  // closed; 0 hands it our own stdin). Takes precedence over stdin_data.
  std::optional<int> stdin_fd;
  // Output beyond the cap is read and discarded (the child never blocks on
  // a full pipe) and the stream is flagged truncated. Keep::tail keeps the
  // last cap bytes instead of the first (the end of a log is where the
  // error is).
  std::size_t stdout_cap = kDefaultOutputCap;
  std::size_t stderr_cap = kDefaultOutputCap;
  Keep stdout_keep = Keep::head;
  Keep stderr_keep = Keep::head;
  // Instead of being captured, the stream goes to this descriptor of ours
  // (borrowed, not closed; a log file, say). Its Captured stays empty.
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  // When it passes, the child's process group gets SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
  // Asked every cancel_poll while the child runs (on the calling thread);
  // once it answers true the child's process group gets SIGKILL and the
  // Output is flagged cancelled. For a request whose client went away.
  std::function<bool()> cancel;
  std::chrono::milliseconds cancel_poll{50};
  // Stop collecting once the child itself has ended, taking only what is
  // already buffered (what it left running is ended with the call).
  // Off: read to end of file (or the timeout), which comes soon after the
  // child's exit either way, since what it left running is ended then
  // (SIGKILL 2 s after SIGTERM) and whatever still holds the pipes after
  // that is no part of its tree.
  bool stop_at_exit = false;
  // With stop_at_exit: how long collection goes on after the child's exit
  // while something still holds its pipes open, and how long what the
  // child left running may run on before it is ended; zero takes only what
  // is buffered at the exit.
  std::chrono::milliseconds exit_grace{0};
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  // Set when the child's keeper (or its guard) died while it kept the child:
  // "killed by signal 9 (Killed)". The tree was ended by the other one; the
  // child's own end is kept when it was told or the kernel still has it.
  std::optional<std::string> keeper_end = std::nullopt;

  bool success() const { return code && *code == 0 && !keeper_end; }
  // "exit status 3", "signal 9 (Killed)", "signal 15 (Terminated); its
  // keeper was killed by signal 9 (Killed)", "not known: its keeper was …".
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
  bool cancelled = false;

  bool success() const { return !timed_out && !cancelled && status.success(); }
};

// Runs the command to completion. Fails only when the child cannot be
// started (no such program, bad working directory, NUL byte in an argument,
// a bad extra descriptor); a non-zero exit, a signal, a timeout or a
// cancel are reported in Output.
Result<Output> run(const Command& cmd, const RunOptions& opts = {});

// The first folder on the way to `path` that `user` cannot enter (by the
// mode bits), or nullopt: for a program that will run something as another
// user to say so at its start, naming the folder and the user.
std::optional<std::string> folder_closed_to(const std::filesystem::path& path, const Identity& user);

// "nobody (uid 65534)", or "uid N" for an id without an account.
std::string user_text(uid_t uid);

// The keeper program this process starts its children with (opened at the
// first start, else looked for now), for a program copied elsewhere, which
// takes it along (see above). Errors: as a start's when it is nowhere.
Result<std::string> keeper_program_path();

// Finds an executable regular file named `name` in a colon-separated list of
// directories; nullopt when none is found.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_list);

enum class Stdio { null, inherit, pipe, fd };

// One standard stream of a spawned child: a Stdio mode, or (Stdio::fd) a
// descriptor of ours the child gets, borrowed like ExtraFd::parent.
struct StdioSpec {
  Stdio mode = Stdio::null;
  int fd = -1;

  StdioSpec(Stdio m) : mode(m) {}
  static StdioSpec to_fd(int fd) {
    StdioSpec s(Stdio::fd);
    s.fd = fd;
    return s;
  }
};

struct SpawnOptions {
  StdioSpec stdin_mode = Stdio::null;
  StdioSpec stdout_mode = Stdio::inherit;
  StdioSpec stderr_mode = Stdio::inherit;
};

namespace detail {
// Our side of the keeper process that starts a child and ends its tree.
struct Keeper {
  pid_t pid = -1;     // the keeper's guard, our child
  int self = -1;      // a pidfd of the guard
  int sock = -1;      // our side shut ends the child's tree; its reports come back
  int child = -1;     // a pidfd of the child: signals to its group
  std::optional<ExitStatus> exit;
  bool gone = false;        // the socket reached end of file: the tree is over
  bool guard_lost = false;  // the keeper reported its guard's death
  std::string cgroup;       // the tree's cgroup folder, or empty
};
}  // namespace detail

// A started child. Destroying a child that still runs stops it (see stop);
// its descendants end as soon as it has exited, and the calls that see its
// end (wait, try_wait, wait_for, stop) wait for them, so those may take up
// to about 2 s longer when a descendant ignores SIGTERM.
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
  // Sends `sig` to the child's process group, by the child's pidfd; false
  // once its end has been seen, or when no process of the group is left.
  bool send_signal(int sig);

  // The exit status once the child has ended; never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits up to `limit` for the child to end.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  ExitStatus wait();
  // SIGTERM to the process group, up to `grace` for the child to end, then
  // SIGKILL to the group; then its other descendants are ended. Returns at
  // once when the child has already ended and been waited for.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  friend Result<Child> spawn(const Command&, const SpawnOptions&);
  friend pid_t detach(Child, std::function<void(ExitStatus)>);
  void release();

  pid_t pid_ = -1;
  detail::Keeper keeper_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const Command& cmd, const SpawnOptions& opts = {});

// Hands a started child to a reaper thread of its own, which waits for it
// to end (so it never lingers as a zombie) and then calls on_exit with its
// status, when given, on that thread. Our ends of its pipes are closed at
// once: a detached child should write to files or /dev/null. Returns the
// child's pid (-1 for an empty Child), for logs and answers only: once
// the reaper has waited, the kernel may give it to another process, so
// never signal it. If no thread can be started the child is stopped.
pid_t detach(Child child, std::function<void(ExitStatus)> on_exit = {});

// spawn, then detach: a program that outlives the request that started it.
Result<pid_t> spawn_detached(const Command& cmd, const SpawnOptions& opts = {},
                             std::function<void(ExitStatus)> on_exit = {});

}  // namespace qy::proc
