/*
 * Makes a network and host-name namespace held by a child process, and runs programs or functions
 * inside it. create looks up the tools, probes the kernel, starts the holder and waits for its
 * "ready", checks that the namespace is a separate one, then runs the ip set-up steps. Those steps
 * go in through wrap, the same nsenter prefix that command uses, while run_here joins from a
 * thread of this process. The holder must stay alive throughout, since its pid names the
 * namespace.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "lib/text/text.hpp"
#include "tests/support/line_watch.hpp"

namespace qy::testing {

namespace {

std::optional<std::string> tool(const char* name) {
  const char* path = std::getenv("PATH");
  return qy::proc::find_in_path(name, path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// Whether this process may make the namespaces, asked of the kernel in a
// child that exits with the errno of unshare (the child only makes system
// calls, which is safe after fork in a threaded process).
int probe(int flags) {
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) ::_exit(::unshare(flags) == 0 ? 0 : errno);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code; EINVAL stands in, so create still sees a refusal
  // and not 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : EINVAL;
}

// Two /proc paths lead to the same namespace when their inode numbers are equal, which create uses
// to compare its own with the holder's.
std::optional<ino_t> ns_inode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The flag decides what QY_SKIP_UNLESS_NETNS does: unavailable skips the test, fault fails it.
NetNamespaceError unavailable(std::string why) { return {true, std::move(why)}; }
NetNamespaceError fault(std::string why) { return {false, std::move(why)}; }

}  // namespace

std::expected<NetNamespace, NetNamespaceError> NetNamespace::create(NetNamespaceOptions opts) {
  auto unshare_bin = tool("unshare");
  auto nsenter = tool("nsenter");
  auto ip = tool("ip");
  if (!unshare_bin || !nsenter) return std::unexpected(unavailable("no private network namespace: unshare or nsenter (util-linux) is not installed"));
  if (!ip) return std::unexpected(unavailable("no private network namespace: ip (iproute2) is not installed"));

  // Without root, the other two namespaces can only be made together with a user namespace, in
  // which this user holds the needed rights.
  const bool user_ns = ::geteuid() != 0;
  const int flags = CLONE_NEWNET | CLONE_NEWUTS | (user_ns ? CLONE_NEWUSER : 0);
  if (int err = probe(flags); err != 0)
    return std::unexpected(unavailable(std::string("private network namespaces are not permitted here") +
                                       (user_ns ? " (not root, and no user namespace)" : "") + ": unshare: " +
                                       qy::text::os_error_text(err)));

  // The holder: new namespaces, the host name set, "ready" on stdout, then
  // it waits on stdin, whose end (this object's end, or this process's
  // death) ends it.
  std::string script = "echo ready; exec cat >/dev/null";
  // The host name travels as $1 (the "sh" before it fills $0), so quotes or spaces in it are not
  // read as shell syntax. It is written before "ready", so a caller never sees the old name.
  if (opts.hostname) script = "printf %s \"$1\" > /proc/sys/kernel/hostname || exit 1; " + script;
  std::vector<std::string> args = {"--net", "--uts"};
  if (user_ns) args.insert(args.end(), {"--user", "--map-root-user"});
  args.insert(args.end(), {"--", "/bin/sh", "-c", script, "sh", opts.hostname.value_or("")});
  qy::proc::Command cmd(*unshare_bin, args);
  qy::proc::SpawnOptions so;
  so.stdin_mode = qy::proc::Stdio::pipe;
  so.stdout_mode = qy::proc::Stdio::pipe;
  so.stderr_mode = qy::proc::Stdio::pipe;
  auto child = qy::proc::spawn(cmd, so);
  if (!child) return std::unexpected(fault("cannot start unshare: " + child.error()));
  {
    LineWatch out(child->stdout_fd());
    auto ready = out.wait_for("ready", std::chrono::seconds(10));
    if (!ready) {
      // Stopped first so that its stderr can reach its end and wait_end need not use up the 2
      // seconds.
      child->stop(std::chrono::milliseconds(100));
      LineWatch err(child->stderr_fd());
      err.wait_end(std::chrono::seconds(2));
      return std::unexpected(fault("the namespace holder did not start: " + ready.error() + "; stderr " +
                                   qy::text::debug_quoted(err.text())));
    }
  }

  NetNamespace ns;
  ns.holder_ = std::move(*child);
  ns.nsenter_ = *nsenter;
  ns.user_ns_ = user_ns;
  // Never touch the machine's own namespace: the holder's must differ.
  const auto mine = ns_inode("/proc/self/ns/net");
  const auto its = ns_inode("/proc/" + std::to_string(ns.holder()) + "/ns/net");
  if (!mine || !its || *mine == *its)
    return std::unexpected(fault("the namespace holder is not in a namespace of its own"));

  // A new network namespace starts with loopback down. Order matters: a pair must exist before it
  // gets addresses or goes up. A default VethPair adds four steps: create d0 with d1, address d0,
  // raise d0, raise d1; d1 has no address, so that step is left out.
  std::vector<std::vector<std::string>> setup = {{*ip, "link", "set", "lo", "up"}};
  for (const auto& v : opts.veths) {
    setup.push_back({*ip, "link", "add", v.name, "type", "veth", "peer", "name", v.peer});
    if (!v.address.empty()) setup.push_back({*ip, "addr", "add", v.address, "dev", v.name});
    if (!v.peer_address.empty()) setup.push_back({*ip, "addr", "add", v.peer_address, "dev", v.peer});
    setup.push_back({*ip, "link", "set", v.name, "up"});
    setup.push_back({*ip, "link", "set", v.peer, "up"});
  }
  for (const auto& step : setup) {
    auto w = ns.wrap(step);
    qy::proc::Command c(w.front(), std::vector<std::string>(w.begin() + 1, w.end()));
    qy::proc::RunOptions ro;
    ro.timeout = std::chrono::seconds(10);
    auto r = qy::proc::run(c, ro);
    if (!r || !r->success())
      return std::unexpected(fault("namespace set-up failed: " + qy::text::join(step, " ") + ": " +
                                   (r ? r->status.describe() + " " + qy::text::debug_quoted(r->err.bytes) : r.error())));
  }
  return ns;
}

// With holder 4321 and no root, {"ip", "addr"} becomes nsenter --target 4321 --user
// --preserve-credentials --net --uts -- ip addr, with nsenter as its full path. The "--" keeps the
// command's own options from being taken as nsenter's.
std::vector<std::string> NetNamespace::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {nsenter_, "--target", std::to_string(holder())};
  if (user_ns_) out.insert(out.end(), {"--user", "--preserve-credentials"});
  out.insert(out.end(), {"--net", "--uts", "--"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

qy::proc::Command NetNamespace::command(const std::string& program, std::vector<std::string> args) const {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto w = wrap(argv);
  return qy::proc::Command(w.front(), std::vector<std::string>(w.begin() + 1, w.end()));
}

// setns changes only the calling thread, so a thread made for this call joins and then ends, and
// the caller stays where it was. An exception leaving fn would end the whole process. error needs
// no lock because it is read after join.
std::expected<void, std::string> NetNamespace::run_here(const std::function<void()>& fn) const {
  std::string error;
  const std::string base = "/proc/" + std::to_string(holder()) + "/ns/";
  std::thread t([&] {
    for (auto [name, type] : {std::pair{"net", CLONE_NEWNET}, std::pair{"uts", CLONE_NEWUTS}}) {
      int fd = ::open((base + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, type) != 0) {
        // The error text is taken before close, which may change errno.
        error = std::string("cannot join the ") + name + " namespace: " + qy::text::last_os_error();
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    fn();
  });
  t.join();
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace qy::testing
