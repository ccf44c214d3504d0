/*
 * Runs a plug-in call in a helper process of its own. TileExecutor::execute spawns the helper with
 * a pipe on its standard input and another on its output, writes the request, reads the answer up
 * to its end and reaps the child. One deadline covers reading and waiting, and whoever finds it
 * passed kills the child's process group. TileHandle carries the pid and both pipe ends between
 * these steps, with -1 for what is closed or reaped. resolve_tile_config picks the directories a
 * plug-in runs with.
 */
#include "server/tiles/isolation.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>

#include "lib/text/text.hpp"

extern char** environ;

namespace quillory::tile_isolation {

using Err = std::unexpected<std::string>;
namespace fs = std::filesystem;

namespace {

// Gives the fallback when the variable is unset, empty, zero, too large or followed by other text:
// "10s" counts as no number. errno is cleared first because strtoull sets it on overflow but does
// not reset it.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0) return fallback;
  return n;
}

void kill_group(pid_t pid) {
  // The check matters: with -1 the calls would become kill(1) and kill(-1), and the latter signals
  // every process the server may signal.
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace

// Only the timeout and the memory limit can be set from the environment; the other limits keep
// their defaults.
Limits Limits::from_env() {
  Limits l;
  l.timeout = std::chrono::milliseconds(env_number("TILE_SANDBOX_TIMEOUT_MS", 10000));
  l.address_space_mb = env_number("TILE_SANDBOX_MEMORY_MB", l.address_space_mb);
  return l;
}

TileHandle& TileHandle::operator=(TileHandle&& o) noexcept {
  if (this != &o) {
    // Closes the pipe ends held so far. The exchanges below then leave -1 in o, so its destructor
    // does not close the same descriptors again.
    this->~TileHandle();
    pid = std::exchange(o.pid, -1);
    to_child = std::exchange(o.to_child, -1);
    from_child = std::exchange(o.from_child, -1);
  }
  return *this;
}

// Closes the pipes only. The child is neither killed nor reaped, so wait_child has to run for
// every spawned handle, or a zombie stays behind.
TileHandle::~TileHandle() {
  if (to_child >= 0) ::close(to_child);
  if (from_child >= 0) ::close(from_child);
  to_child = from_child = -1;
}

// Closing the write end is how the child learns that its input is complete. The -1 makes a second
// call harmless.
void TileHandle::close_to_child() {
  if (to_child >= 0) ::close(to_child);
  to_child = -1;
}

// The variable comes first, then a helper in the directory of the running executable. The bare
// name at the end holds no slash, so spawn_tile_execution looks it up along PATH.
std::string sandbox_program() {
  if (const char* v = std::getenv("TILE_SANDBOX_BIN"); v && *v) return v;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "quillory-tile-sandbox";
    if (fs::exists(beside, ec)) return beside.string();
  }
  return "quillory-tile-sandbox";
}

Result<TileHandle> spawn_tile_execution(const TileConfig& config, const Limits& limits,
                                        const std::string& program) {
  int req[2], ans[2];
  // Close-on-exec keeps these descriptors out of children spawned at the same time by other
  // threads. One holding a write end would keep the reader from seeing the end of the data. The
  // copies made as 0 and 1 below do not carry the flag.
  if (::pipe2(req, O_CLOEXEC) != 0) return Err("pipe: " + qy::text::last_os_error());
  if (::pipe2(ans, O_CLOEXEC) != 0) {
    std::string e = qy::text::last_os_error();
    ::close(req[0]);
    ::close(req[1]);
    return Err("pipe: " + e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, req[0], 0);
  posix_spawn_file_actions_adddup2(&fa, ans[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A signal mask and ignored signals pass through exec, so the child is given an empty mask and
  // the default action for SIGPIPE and SIGCHLD, whatever the server has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill_group reach
  // processes the helper starts as well.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {
      program,
      "--root", config.root,
      "--library", config.library,
      // The helper's own limit is a backstop behind the caller's deadline.
      "--timeout-ms", std::to_string(limits.timeout.count() + 1000),
      "--memory-mb", std::to_string(limits.address_space_mb),
      "--cpu-seconds", std::to_string(limits.cpu_seconds),
      "--open-files", std::to_string(limits.open_files),
      "--file-size-mb", std::to_string(limits.file_size_mb),
  };
  // argv points into the strings of args, so args must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The helper starts with an empty environment; all it is told comes through its arguments and
  // its input.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = program.find('/') != std::string::npos
               ? ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp)
               : ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp);
  // After the spawn the parent gives up the child's pipe ends. If it kept ans[1] open, read_result
  // would wait for an end of output that cannot come.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(req[0]);
  ::close(ans[1]);
  // posix_spawn returns the error number instead of setting errno, hence os_error_text(rc).
  if (rc != 0) {
    ::close(req[1]);
    ::close(ans[0]);
    return Err(fmt::format("spawn {}: {}", program, qy::text::os_error_text(rc)));
  }
  return TileHandle(pid, req[1], ans[0]);
}

Result<void> write_input(TileHandle& handle, std::string_view text) {
  // A child that ended early must not take the server down with SIGPIPE.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocks the signal for this thread only, so a write to a closed pipe returns EPIPE and leaves
  // SIGPIPE pending.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t off = 0;
  int err = 0;
  while (off < text.size()) {
    ssize_t n = ::write(handle.to_child, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Takes the pending SIGPIPE without waiting. Left there, it would be delivered as soon as the
  // old mask is restored.
  if (err == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Done after a failed write too, so a child still reading gets its end of input.
  handle.close_to_child();
  if (err) return Err("write to child: " + qy::text::os_error_text(err));
  return {};
}

Result<std::string> read_result(TileHandle& handle, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested on every round, so a child sending a few bytes at a time cannot stretch the deadline.
    // The time left is cut to whole milliseconds, so less than one counts as none. Killing here
    // lets wait_child finish soon after.
    if (left.count() <= 0) {
      kill_group(handle.pid);
      return Err("timed out");
    }
    pollfd p{handle.from_child, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(qy::text::last_os_error());
    }
    if (r == 0) continue;
    ssize_t n = ::read(handle.from_child, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(qy::text::last_os_error());
    }
    // Zero bytes mean that all write ends are closed, which is the normal end of an answer.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a 4096-byte read can split a character in two.
  if (!qy::text::is_valid_utf8(out)) return Err("decode output: invalid utf-8 sequence");
  return out;
}

// Polls about once a millisecond and returns the raw wait status, not an exit code. Past the
// deadline it kills the group and goes on polling until the child is reaped.
Result<int> wait_child(TileHandle& handle, std::chrono::steady_clock::time_point deadline) {
  if (handle.pid <= 0) return Err("wait child: no child");
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(handle.pid, &status, WNOHANG);
    if (r == handle.pid) {
      // Once reaped, the pid may be given to another process; clearing it keeps a later kill from
      // hitting that one.
      handle.pid = -1;
      return status;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      std::string e = qy::text::last_os_error();
      handle.pid = -1;
      return Err("wait child: " + e);
    }
    if (std::chrono::steady_clock::now() >= deadline) kill_group(handle.pid);
    ::usleep(1000);
  }
}

// Writes to descriptor 1 directly and repeats after short writes. On failure the reason goes to
// descriptor 2 as far as that works, and part of the text may already be out.
bool write_output_json(std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(1, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = "write output: " + qy::text::last_os_error() + "\n";
      [[maybe_unused]] auto w = ::write(2, msg.data(), msg.size());
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// dlerror clears its message when read, so call this once, right after the failed call.
std::string dlerror_message() {
  const char* e = dlerror();
  return e ? qy::text::utf8_lossy(e) : std::string("unknown dynamic-loader error");
}

}  // namespace quillory::tile_isolation

namespace quillory::tile_executor {

// Searches a comma-separated list, where the first usable entry wins. A bare name gives the
// defaults; one with two more colon-separated fields gives its own values. In "a,b:x:y" the name b
// yields TileConfig{"y", "x"}. An entry with exactly two fields is passed over, and fields after
// the third are ignored. No list means no plug-in is configured.
std::optional<TileConfig> resolve_tile_config(std::string_view name,
                                              std::optional<std::string_view> chroots) {
  if (!chroots) return std::nullopt;
  std::string_view rest = *chroots;
  while (true) {
    auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    std::vector<std::string_view> fields;
    std::size_t s = 0;
    while (true) {
      auto colon = entry.find(':', s);
      fields.push_back(entry.substr(s, colon == std::string_view::npos ? std::string_view::npos : colon - s));
      if (colon == std::string_view::npos) break;
      s = colon + 1;
    }
    if (fields.size() == 1 && fields[0] == name) return TileConfig::defaults();
    if (fields.size() >= 3 && fields[0] == name) return TileConfig{std::string(fields[2]), std::string(fields[1])};
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

plugin::PluginResult TileExecutor::execute(const plugin::PluginInput& input) {
  using namespace tile_isolation;
  std::string request = input.tile_input();
  // Taken before the spawn, so the time to start the helper counts against the limit.
  auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  auto handle = spawn_tile_execution(config_, limits_, program_);
  if (!handle) return std::unexpected("spawn tile: " + handle.error());
  auto written = write_input(*handle, request);
  auto output = read_result(*handle, deadline);
  // Reading and waiting happen even when an earlier step failed, so the child is reaped on each
  // path; the errors are looked at afterwards. A failed write is reported first, even if some
  // output came.
  auto waited = wait_child(*handle, deadline);
  if (!written) return std::unexpected("write input: " + written.error());
  if (!output) {
    // Depends on the exact text read_result returns for a timeout; change both together.
    if (output.error() == "timed out")
      return std::unexpected(fmt::format("tile call timed out after {} ms", limits_.timeout.count()));
    return std::unexpected("read output: " + output.error());
  }
  if (!waited) return std::unexpected("wait: " + waited.error());
  return tiles::answer_map(*output, "parse output: ");
}

}  // namespace quillory::tile_executor
