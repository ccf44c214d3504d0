// The fake program that FakeBin (tests/support/fake_program.hpp) copies
// into a test's bin directory under each fake's name. It finds its script
// and its call records from its own path: <root>/bin/<name> reads
// <root>/spec/<name> and records into <root>/calls/<name>/<seq>/.
// Kept to the C library and plain C++ (no project libraries, no sanitizer),
// so that it starts fast and runs under tight resource limits.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/fake_spec.hpp"

extern char** environ;

namespace {

namespace spec = qy::testing::fake_spec;

// Writes straight to descriptor 2 and leaves by _exit, so no stdio buffers or exit handlers are
// involved. Status 127 is also what a shell gives for a command it cannot find.
[[noreturn]] void die(const std::string& what) {
  std::string line = "fake: " + what + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(127);
}

std::string os_text(int err) { return std::strerror(err); }

// A pipe may take only part of the data, so the loop goes on from where the last write stopped.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a closed reader: the caller sees what it took
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Returns only at end of file, which on a pipe means once every writer has closed it. A read error
// ends the loop too, and what came before it is returned.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// ok tells a file that cannot be opened from an empty one; both return an empty string.
std::string read_file(const std::string& path, bool& ok) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ok = fd >= 0;
  if (!ok) return {};
  std::string s = read_fd(fd);
  ::close(fd);
  return s;
}

// Set when the tree is open to all users: what we create is too.
mode_t g_file_mode = 0644, g_dir_mode = 0755;

void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, g_file_mode);
  if (fd < 0) die("cannot write " + path + ": " + os_text(errno));
  write_all(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// Written whole under a temporary name and renamed, so a reader never sees
// half a record.
void write_record(const std::string& dir, const std::string& name, const std::string& bytes) {
  // The temporary lies in the same directory because rename cannot cross file systems.
  write_file(dir + "/." + name + ".tmp", bytes);
  if (::rename((dir + "/." + name + ".tmp").c_str(), (dir + "/" + name).c_str()) != 0)
    die("cannot record " + name + ": " + os_text(errno));
}

// For "/a/b/c" this makes "/a" and "/a/b" but not the last part; starting at 1 skips the root
// slash. mkdir errors are ignored since the directory often exists already; a real failure shows
// when the file is written.
void make_parents(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), g_dir_mode);
}

void sleep_ms(std::int64_t ms) {
  if (ms <= 0) return;
  // 1500 ms becomes 1 s and 500000000 ns. After a signal, nanosleep has stored the remaining time
  // in ts, so the loop sleeps only for the rest.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Polls for the file until it exists or the ceiling passes.
void wait_for_file(const std::string& path, std::int64_t ceiling_ms) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::access(path.c_str(), F_OK) == 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s it is 1000
    // - 800 = 200 ms.
    const std::int64_t waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= ceiling_ms) return;
    sleep_ms(10);
  }
}

// Writes exactly count bytes of the repeated unit, in large blocks for speed. A negative count
// writes nothing, and an empty unit becomes "x".
void flood(int fd, std::int64_t count, const std::string& unit_in) {
  const std::string unit = unit_in.empty() ? "x" : unit_in;
  std::string block;
  while (block.size() < 65536) block += unit;
  // Cut to whole units so the pattern runs on unbroken from block to block: for a 3-byte unit,
  // 65536 % 3 = 1 leaves 65535 bytes. A unit longer than 65536 leaves nothing, and the next line
  // then takes the unit itself as the block.
  block.resize(65536 - 65536 % unit.size());
  if (block.empty()) block = unit;
  auto left = static_cast<std::size_t>(count < 0 ? 0 : count);
  while (left > 0) {
    std::size_t n = left < block.size() ? left : block.size();
    write_all(fd, block.data(), n);
    left -= n;
  }
}

void say(const std::string& line) { write_all(2, (line + "\n").data(), line.size() + 1); }

// Uses up one resource until a limit set from outside stops it or the ceiling is reached, so a
// missing limit cannot take the machine down. Reaching the ceiling exits 0; for memory, files and
// processes, a refused request exits 1 with the amount obtained. A ceiling of 0 or less selects
// the default.
[[noreturn]] void hog(const std::string& kind, std::int64_t ceiling) {
  if (kind == "cpu") {
    const std::int64_t limit_ms = ceiling > 0 ? ceiling : 60000;
    // volatile keeps the compiler from dropping the empty work.
    volatile std::uint64_t spin = 0;
    for (;;) {
      for (int i = 0; i < 1000000; ++i) spin = spin + 1;
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      // User plus system time of this process, not time on the clock, so a busy machine does not
      // bring the ceiling nearer.
      std::int64_t used = ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000 + ru.ru_stime.tv_sec * 1000 +
                          ru.ru_stime.tv_usec / 1000;
      if (used >= limit_ms) {
        say("fake: cpu ceiling reached");
        ::_exit(0);
      }
    }
  }
  if (kind == "memory") {
    const std::int64_t limit = ceiling > 0 ? ceiling : (std::int64_t{1} << 30);
    const std::size_t block = 8u << 20;
    std::int64_t have = 0;
    while (have < limit) {
      void* p = ::mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        say("fake: allocation failed after " + std::to_string(have) + " bytes: " + os_text(errno));
        ::_exit(1);
      }
      // Touching the pages makes the kernel back them with real memory; an untouched mapping would
      // count only as address space. The ceiling is rounded up to whole blocks: 20 MiB ends at 24
      // MiB.
      std::memset(p, 1, block);
      have += static_cast<std::int64_t>(block);
    }
    say("fake: memory ceiling reached");
    ::_exit(0);
  }
  if (kind == "files") {
    const std::int64_t limit = ceiling > 0 ? ceiling : 65536;
    for (std::int64_t n = 0; n < limit; ++n) {
      // The descriptors are kept open on purpose, as each must go on counting against the limit.
      if (::open("/dev/null", O_RDONLY) < 0) {
        say("fake: open failed after " + std::to_string(n) + ": " + os_text(errno));
        ::_exit(1);
      }
    }
    say("fake: files ceiling reached");
    ::_exit(0);
  }
  if (kind == "processes") {
    const std::int64_t limit = ceiling > 0 ? ceiling : 256;
    for (std::int64_t n = 0; n < limit; ++n) {
      pid_t p = ::fork();
      if (p < 0) {
        say("fake: fork failed after " + std::to_string(n) + ": " + os_text(errno));
        ::_exit(1);
      }
      if (p == 0) {
        // Holds no pipe of the caller, and ends by itself.
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        // The children stay alive so that they add up against a process limit; the parent does not
        // wait for them.
        sleep_ms(10000);
        ::_exit(0);
      }
    }
    say("fake: processes ceiling reached");
    ::_exit(0);
  }
  die("unknown hog " + kind);
}

// Compares from argv[1], leaving out the program name. An empty prefix matches any call.
bool prefix_matches(const std::vector<std::string>& prefix, int argc, char** argv) {
  if (prefix.size() > static_cast<std::size_t>(argc - 1)) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != argv[i + 1]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char exe_buf[4096];
  // readlink adds no terminating NUL, so the string is built from the length. The link gives the
  // resolved file, which is why a fake has to be a copy under its own name: a symlink would lead
  // to its target's name and directory.
  ssize_t n = ::readlink("/proc/self/exe", exe_buf, sizeof exe_buf - 1);
  if (n <= 0) die("cannot find itself: " + os_text(errno));
  const std::string exe(exe_buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  // For /t/bin/git, bin is /t/bin, name is git and root is /t.
  const std::string bin = exe.substr(0, slash), name = exe.substr(slash + 1);
  const std::string root = bin.substr(0, bin.rfind('/'));

  if (::access((root + "/shared").c_str(), F_OK) == 0) {
    ::umask(0);
    // With the umask cleared above, these modes take effect in full, so fakes run by different
    // users can write to the same tree.
    g_file_mode = 0666;
    g_dir_mode = 0777;
  }
  bool ok = false;
  const std::string text = read_file(root + "/spec/" + name, ok);
  if (!ok) die("no script at " + root + "/spec/" + name);
  auto parsed = spec::decode(text);
  if (!parsed || parsed->rules.empty()) die("unreadable script at " + root + "/spec/" + name);

  // The first matching rule wins. The loop stops at the last rule without testing it, so that one
  // is the fallback even when its prefix does not match; this relies on the check above that there
  // is at least one rule.
  std::size_t rule_no = 0;
  while (rule_no + 1 < parsed->rules.size() && !prefix_matches(parsed->rules[rule_no].args_prefix, argc, argv))
    ++rule_no;
  const spec::Rule& rule = parsed->rules[rule_no];

  // Numbering: "<calls> <rule 0 uses> <rule 1 uses> …", under a lock.
  const std::string state = root + "/state/" + name;
  // The lock is a file of its own because the counts file is replaced by rename: a lock on that
  // would stay with the old file, and two calls could both go on.
  int lock = ::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, g_file_mode);
  // Confined away from the record (EACCES from a write sandbox): unrecorded.
  const bool recorded = !(lock < 0 && errno == EACCES);
  // Stays 0 for an unrecorded call, which therefore gets the rule's first reply each time.
  long long use = 0;
  std::string call;
  if (recorded) {
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) die("cannot lock " + state + ".lock: " + os_text(errno));
    std::vector<long long> counts;
    {
      std::string c = read_file(state + ".counts", ok);
      char* p = c.data();
      while (ok && *p) {
        char* end = nullptr;
        long long v = std::strtoll(p, &end, 10);
        if (end == p) break;
        counts.push_back(v);
        p = end;
      }
    }
    // Fills in zeros on the first call, when there is no counts file yet. With "3 2 1 " and rule 1
    // chosen, seq is 3, use is 1 and "4 2 2 " is written back.
    counts.resize(parsed->rules.size() + 1, 0);
    const long long seq = counts[0]++;
    use = counts[rule_no + 1]++;
    {
      std::string c;
      for (long long v : counts) c += std::to_string(v) + " ";
      write_file(state + ".counts.tmp", c);
      ::rename((state + ".counts.tmp").c_str(), (state + ".counts").c_str());
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);

    char seq_name[32];
    // Zero-padded, as in "000003", so that sorting the names gives the order of the calls.
    std::snprintf(seq_name, sizeof seq_name, "%06lld", seq);
    const std::string calls = root + "/calls/" + name;
    // The record is built under a hidden name and renamed when complete, so a test that sees the
    // call's directory finds all five files in it.
    const std::string building = calls + "/." + seq_name + ".tmp";
    call = calls + "/" + seq_name;
    if (::mkdir(building.c_str(), g_dir_mode) != 0) die("cannot record the call: " + os_text(errno));
    std::string args, env;
    // Each entry keeps its terminating NUL, so empty arguments and ones with spaces or newlines
    // can be told apart when read back.
    for (int i = 0; i < argc; ++i) args.append(argv[i], std::strlen(argv[i]) + 1);
    for (char** e = environ; e && *e; ++e) env.append(*e, std::strlen(*e) + 1);
    char cwd[4096];
    write_record(building, "argv", args);
    write_record(building, "env", env);
    write_record(building, "cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
    write_record(building, "pid", std::to_string(::getpid()));
    write_record(building, "rule", std::to_string(rule_no));
    if (::rename(building.c_str(), call.c_str()) != 0) die("cannot record the call: " + os_text(errno));
  }

  // Each use of a rule takes its next reply and the last one repeats: with two replies, uses 0, 1
  // and 2 get replies 0, 1 and 1.
  const spec::Reply& reply =
      rule.replies.empty() ? spec::Reply{} : rule.replies[std::min<std::size_t>(static_cast<std::size_t>(use), rule.replies.size() - 1)];
  if (reply.stdin_mode == "record" && recorded) {
    // Blocks until the caller closes its end, before any step runs. The call's directory is
    // already visible by then, so this file can appear later than the others.
    write_record(call, "stdin", read_fd(0));
  } else if (reply.stdin_mode == "close") {
    ::close(0);
  }

  for (const auto& s : reply.steps) {
    if (s.kind == "out") {
      write_all(1, s.a.data(), s.a.size());
    } else if (s.kind == "err") {
      write_all(2, s.a.data(), s.a.size());
    } else if (s.kind == "flood_out") {
      flood(1, s.num, s.a);
    } else if (s.kind == "flood_err") {
      flood(2, s.num, s.a);
    } else if (s.kind == "sleep") {
      sleep_ms(s.num);
    } else if (s.kind == "wait_file") {
      wait_for_file(s.a, s.num);
    } else if (s.kind == "write_file") {
      make_parents(s.a);
      write_file(s.a, s.b);
    } else if (s.kind == "linger") {
      // The child keeps the inherited stdout and stderr open, so a caller reading to end of file
      // goes on waiting after the fake itself has exited.
      pid_t p = ::fork();
      if (p == 0) {
        sleep_ms(s.num);
        ::_exit(0);
      }
    } else if (s.kind == "script") {
      ::execl("/bin/sh", "sh", s.a.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; otherwise the shell has replaced this process and the
      // remaining steps do not run.
      die("cannot run /bin/sh: " + os_text(errno));
    } else if (s.kind == "close_output") {
      ::close(1);
      ::close(2);
    } else if (s.kind == "hog") {
      hog(s.a, s.num);
    } else if (s.kind == "exit") {
      ::_exit(static_cast<int>(s.num));
    } else if (s.kind == "signal") {
      // An ignored or blocked signal is inherited from the caller, so the default action is
      // restored and the signal unblocked before it is sent. One whose default action does not end
      // the process, such as SIGCHLD, falls through to exit status 128 plus its number.
      const int sig = static_cast<int>(s.num);
      ::signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
      ::kill(::getpid(), sig);
      sleep_ms(1000);
      ::_exit(128 + sig);
    } else {
      die("unknown step " + s.kind);
    }
  }
  // A script without an exit, signal, hog or script step ends in success.
  return 0;
}
