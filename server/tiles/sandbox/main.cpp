// quillory-tile-sandbox: runs one tile library call in fresh user, mount,
// PID and network namespaces. Started by the server with the request on
// standard input; answers on standard output with the library's text, or
// {"error":"..."} when the call itself fails after the library was loaded.
// Exit status 1 means the set-up failed; the reason is on standard error.
//
// Single-threaded by design: it clones the namespaced child, writes the
// child's uid and gid maps from outside, releases it through a pipe and
// waits for it at most --timeout-ms, killing it when the time is up.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"

#include "abi/tile.h"
#include "lib/text/text.hpp"
#include "server/tiles/isolation.hpp"

namespace {

using quillory::tile_isolation::dlerror_message;
using quillory::tile_isolation::write_output_json;

void say(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(2, l.data(), l.size());
}

[[noreturn]] void die(const std::string& line) {
  say(line);
  ::_exit(1);
}

std::string os_error() { return qy::text::last_os_error(); }

bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

struct Options {
  std::string root = "/";
  std::string library = "/lib/libtile.so";
  long timeout_ms = 10000;
  unsigned long memory_mb = 1024, cpu_seconds = 10, open_files = 64, file_size_mb = 16;
};

// Mounts proc, a private /dev and /tmp under the new root.
std::string mount_all(const std::string& root) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "make mounts private: " + os_error();
  std::string base = root == "/" ? "" : root;
  for (const char* d : {"/proc", "/dev", "/tmp"}) ::mkdir((base + d).c_str(), 0777);
  // Device nodes are taken from the outer /dev before a tmpfs hides it.
  const char* devices[] = {"null", "zero", "random", "urandom"};
  int dev_fds[4];
  for (int i = 0; i < 4; ++i) {
    dev_fds[i] = ::open((std::string("/dev/") + devices[i]).c_str(), O_PATH | O_CLOEXEC);
    if (dev_fds[i] < 0) return fmt::format("mount dev: open /dev/{}: {}", devices[i], os_error());
  }
  if (::mount("proc", (base + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return "mount proc: " + os_error();
  if (::mount("tmpfs", (base + "/dev").c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
    return "mount dev: " + os_error();
  for (int i = 0; i < 4; ++i) {
    std::string target = base + "/dev/" + devices[i];
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    std::string source = fmt::format("{}/proc/self/fd/{}", base, dev_fds[i]);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fmt::format("mount dev: bind {}: {}", devices[i], os_error());
    ::close(dev_fds[i]);
  }
  if (::mount("tmpfs", (base + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, nullptr) != 0)
    return "mount tmpfs: " + os_error();
  return {};
}

void set_limit(int resource, rlim_t value) {
  rlimit r{value, value};
  ::setrlimit(resource, &r);
}

[[noreturn]] void child(const Options& o, int release_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char go = 0;
  if (::read(release_fd, &go, 1) != 1) die("namespace setup: released without id maps");
  ::close(release_fd);

  if (auto err = mount_all(o.root); !err.empty()) die("namespace mounts: " + err);
  if (o.root.find('\0') != std::string::npos || ::chroot(o.root.c_str()) != 0) die("chroot: " + os_error());
  [[maybe_unused]] int cd = ::chdir("/");
  ::setenv("LD_LIBRARY_PATH", "/lib:/usr/lib", 1);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);

#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of shadow space: an address-space
  // cap would fail its first allocation, so sanitizer builds go without it.
  set_limit(RLIMIT_AS, static_cast<rlim_t>(o.memory_mb) << 20);
#endif
  set_limit(RLIMIT_CPU, o.cpu_seconds);
  set_limit(RLIMIT_NOFILE, o.open_files);
  set_limit(RLIMIT_FSIZE, static_cast<rlim_t>(o.file_size_mb) << 20);
  set_limit(RLIMIT_CORE, 0);

  std::string input;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read input: " + os_error());
    }
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  if (!qy::text::is_valid_utf8(input)) die("read input: decode input: invalid utf-8 sequence");

  void* lib = ::dlopen(o.library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!lib) die("dlopen failed: " + dlerror_message());

  auto fail = [](const std::string& message) {
    say("tile_render: " + message);
    nlohmann::json e{{"error", message}};
    write_output_json(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ::_exit(0);
  };
  dlerror();
  auto render = reinterpret_cast<tile_render_fn>(::dlsym(lib, "tile_render"));
  if (!render) fail("symbol tile_render not found: " + dlerror_message());
  auto free_result = reinterpret_cast<tile_free_result_fn>(::dlsym(lib, "tile_free_result"));
  char* answer = render(input.c_str());
  if (!answer) fail("tile_render returned null");
  std::string text(answer);
  if (free_result) free_result(answer);
  if (!qy::text::is_valid_utf8(text)) fail("CStr: invalid utf-8 sequence");
  write_output_json(text);
  ::_exit(0);
}

// The server's options, each with its value; anything else is refused with
// status 2 rather than run under other limits than were asked for.
Options parse(int argc, char** argv) {
  Options o;
  constexpr std::string_view program = "quillory-tile-sandbox";
  std::map<std::string, std::string> kv;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view k = argv[i];
    if (k != "--root" && k != "--library" && k != "--timeout-ms" && k != "--memory-mb" && k != "--cpu-seconds" &&
        k != "--open-files" && k != "--file-size-mb")
      qy::cli::fail(program, "unrecognised argument " + std::string(k));
    if (i + 1 >= argc) qy::cli::fail(program, std::string(k) + " needs a value");
    kv[argv[i]] = argv[i + 1];
  }
  auto num = [&](const char* k, unsigned long fallback) {
    auto it = kv.find(k);
    if (it == kv.end()) return fallback;
    auto v = qy::cli::number_setting(k, it->second, 1, ULONG_MAX);
    if (!v) qy::cli::fail(program, v.error());
    return static_cast<unsigned long>(*v);
  };
  if (kv.contains("--root")) o.root = kv["--root"];
  if (kv.contains("--library")) o.library = kv["--library"];
  o.timeout_ms = static_cast<long>(num("--timeout-ms", 10000));
  o.memory_mb = num("--memory-mb", o.memory_mb);
  o.cpu_seconds = num("--cpu-seconds", o.cpu_seconds);
  o.open_files = num("--open-files", o.open_files);
  o.file_size_mb = num("--file-size-mb", o.file_size_mb);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (qy::cli::asks_help(qy::cli::arguments(argc, argv)))
    qy::cli::help(
        "usage: quillory-tile-sandbox [--root DIR] [--library FILE] [--timeout-ms N] [--memory-mb N]\n"
        "                             [--cpu-seconds N] [--open-files N] [--file-size-mb N]\n"
        "\n"
        "Runs one tile library call, read as JSON from standard input, in fresh user, mount,\n"
        "PID and network namespaces, and answers the library's text on standard output.\n"
        "The paste server starts it for the tiles of TILE_CHROOTS.\n");
  Options o = parse(argc, argv);
  // Nothing of the server's descriptors beyond the three streams.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);

  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) die("namespace setup: pipe: " + os_error());
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);

  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  long flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | SIGCHLD;
  pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) die("clone: " + os_error());
  if (pid == 0) {
    ::close(release[1]);
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    child(o, release[0]);
  }
  ::close(release[0]);

  std::string proc = fmt::format("/proc/{}/", pid);
  if (!write_file(proc + "setgroups", "deny") || !write_file(proc + "uid_map", fmt::format("0 {} 1", uid)) ||
      !write_file(proc + "gid_map", fmt::format("0 {} 1", gid))) {
    std::string e = os_error();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    die("namespace setup: id maps: " + e);
  }
  char go = 1;
  [[maybe_unused]] auto w = ::write(release[1], &go, 1);
  ::close(release[1]);

  timespec limit{o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000000L};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    long left = o.timeout_ms - elapsed;
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      die(fmt::format("tile call timed out after {} ms", o.timeout_ms));
    }
    timespec wait{left / 1000, (left % 1000) * 1000000L};
    if (wait.tv_sec > limit.tv_sec) wait = limit;
    sigtimedwait(&chld, nullptr, &wait);
  }
}
