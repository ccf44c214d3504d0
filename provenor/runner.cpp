/*
 * Runs one command under its bounds and turns the way it ended into a Run or an error text.
 * execute opens both logs, makes the run's groups and wraps the command when a Confine is given,
 * then spawns it and polls for its exit, the deadline and a full disk. After the exit, the
 * possible stop reasons are asked in a fixed order, and the first that answers fills Run::stopped.
 * The logs are read last, through descriptors opened before the spawn. run_limits and
 * user_task_count stand apart from that path.
 */
#include "provenor/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "provenor/limits.hpp"

namespace qy::provenor {

namespace {

// Owns one descriptor, so every early return in execute closes what it opened. It may hold the
// negative result of a failed open, which callers test with get(). A copy would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The division tests for overflow before multiplying, as a wrapped product would be a tiny limit:
// for 2 and 2^63, max / 2 is 2^63 - 1, so the result is the maximum, not 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The "Uid:" (real) and "Threads:" lines of /proc/PID/status.
bool status_of(const std::string& pid, uid_t& uid, std::uint64_t& threads) {
  std::ifstream in("/proc/" + pid + "/status");
  // A process can end between the listing of /proc and this open; it is then left out of the
  // count.
  if (!in) return false;
  std::string line;
  bool have_uid = false, have_threads = false;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // Parsing starts after the four characters of the key, skips the blank and stops after the
      // first number, which is the real uid.
      uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      have_uid = true;
    } else if (line.rfind("Threads:", 0) == 0) {
      threads = std::strtoull(line.c_str() + 8, nullptr, 10);
      have_threads = true;
    }
  }
  return have_uid && have_threads;
}

}  // namespace

std::uint64_t user_task_count(uid_t me) {
  std::uint64_t count = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    uid_t uid = 0;
    std::uint64_t threads = 0;
    if (status_of(name, uid, threads) && uid == me) count += threads;
  }
  ::closedir(d);
  return count;
}

qy::proc::Limits run_limits(std::uint64_t timeout, std::uint64_t max_processes, std::uint64_t open_files) {
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  qy::proc::Limits l;
  std::uint64_t cpu = saturating_mul(timeout, cpus > 0 ? static_cast<std::uint64_t>(cpus) : 1);
  // With 8 processors online, a time-out of 600 gives 4800 seconds; a time-out of 0 gives 1. A
  // failed sysconf counts as one processor.
  l.cpu_seconds = cpu == 0 ? 1 : cpu;
  l.address_space = kAddressSpace;
  l.file_size = kFileSize;
  l.processes = max_processes;
  l.open_files = open_files;
  return l;
}

std::string read_log(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // One byte above the cap is enough to tell a longer log from one that just fits.
  std::string text(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kLogCap + 1), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // Reads at explicit offsets, because the run's writes moved the file offset that this
    // descriptor shares with the child.
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.size() > kLogCap) {
    // Keep whole lines only.
    std::size_t lf = text.rfind('\n', kLogCap - 1);
    // With a cap of 10 and line feeds at 3 and 7, 8 bytes stay. A first line longer than the cap
    // leaves nothing.
    text.resize(lf == std::string::npos ? 0 : lf + 1);
  }
  // Checked after the cut, which falls behind a line feed and so splits no multi-byte character.
  if (!qy::text::is_valid_utf8(text)) return {};
  return text;
}

std::string read_log(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the other overload then turns
  // it away as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.get() < 0 ? std::string() : read_log(fd.get());
}

std::expected<Run, std::string> execute(qy::proc::Command command, std::uint64_t timeout,
                                        const std::filesystem::path& dir, const std::optional<Confine>& confine) {
  const std::filesystem::path logs = dir / "logs";
  if (auto made = qy::fs::make_dirs(logs, 0777); !made) return std::unexpected(logs.string() + ": " + made.error());
  // Read and write: the answer is read back through these.
  Fd out(::open((logs / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(qy::text::last_os_error());
  Fd err(::open((logs / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (err.get() < 0) return std::unexpected(qy::text::last_os_error());

  // Taken before the command is replaced by its wrapped form, so errors name the program asked
  // for.
  const std::string program = qy::text::utf8_lossy(command.program);
  // The helper's report: its write end goes to the child alone.
  std::optional<Fd> report, report_write;
  // The run's groups: removed, with anything left in them, once the run is
  // over.
  std::unique_ptr<RunGroup> group;
  if (confine) {
    if (confine->memory && (confine->memory->available() || confine->memory->counts_processes())) {
      auto made = confine->memory->make();
      if (!made) return std::unexpected("spawn " + program + ": " + made.error());
      // Has to outlive the counter queries after the run, since its destructor removes the
      // directories they read. In the limit below, the inner min leaves room for the margin, so
      // the sum can't wrap.
      group = std::move(*made);
      // The kernel checks the user's process limit first: it sits above the
      // group's, so the group's is what binds, and is counted.
      if (group->counts_processes() && command.limits.processes)
        command.limits.processes =
            std::min(std::max(*command.limits.processes, confine->memory->processes()),
                     std::numeric_limits<std::uint64_t>::max() - kProcessMargin) +
            kProcessMargin;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(qy::text::last_os_error());
    report.emplace(ends[0]);
    // Closed right after the spawn: a pipe's reader sees the end only when no write end is open,
    // the service's own included.
    report_write.emplace(ends[1]);
    auto wrapped = confined(command, *confine, dir, report_write->get(), group ? group->procs() : -1,
                            group ? group->pids_procs() : -1);
    if (!wrapped) return std::unexpected("spawn " + program + ": " + wrapped.error());
    command = std::move(*wrapped);
  }

  qy::proc::SpawnOptions stdio;
  stdio.stdin_mode = qy::proc::Stdio::null;
  stdio.stdout_mode = qy::proc::StdioSpec::to_fd(out.get());
  stdio.stderr_mode = qy::proc::StdioSpec::to_fd(err.get());

  // Seconds beyond what a clock can hold mean no deadline in practice.
  constexpr std::uint64_t kFar = 1ull << 32;
  // 2^32 seconds, about 136 years, still fit a signed 64-bit count of nanoseconds.
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(timeout < kFar ? timeout : kFar));
  const auto started = std::chrono::steady_clock::now();
  auto child = qy::proc::spawn(command, stdio);
  // The child holds its copy now.
  report_write.reset();
  if (!child) return std::unexpected("spawn " + program + ": " + child.error());

  // A full file system of its own ends the run: it can only fail from
  // there, and a run that ignores its write errors would hold its permit
  // until the time-out.
  const bool watch_disk = confine && confine->disk && confine->disk->available();
  std::string stopped;
  std::optional<qy::proc::ExitStatus> status;
  // The exit is asked first, so a run found ended is not reported as timed out, even past the
  // limit.
  while (!(status = child->try_wait())) {
    if (std::chrono::steady_clock::now() - started > limit) {
      // The group at once; waiting ends whatever else it started.
      child->send_signal(SIGKILL);
      child->wait();
      return std::unexpected("timed out after " + std::to_string(timeout) + "s (raise --timeout for a heavier file)");
    }
    if (watch_disk) {
      stopped = confine->disk->stopped_at(dir);
      if (!stopped.empty()) {
        child->send_signal(SIGKILL);
        // The status must be set before the break, as the code after the loop reads it.
        status = child->wait();
        break;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Comes before any stop reason: when the helper reports a failure, the exit status says nothing
  // about the command.
  if (report)
    if (auto refused = confine_failure(report->get())) return std::unexpected("spawn " + program + ": " + *refused);
  // The disk may have filled after the last poll, just before the run ended.
  if (stopped.empty() && watch_disk) stopped = confine->disk->stopped_at(dir);
  // Asked even after a successful exit, since the kernel may have killed one process while the
  // command still returned 0. A Run can thus have ok true and a stop reason.
  if (stopped.empty() && group)
    if (auto killed = group->oom_kills())
      stopped = "the run was stopped: it reached the memory bound of " +
                std::to_string(confine->memory->bytes() >> 20) +
                " MiB for the run as a whole (--max-memory); the kernel ended " + std::to_string(killed) +
                (killed == 1 ? " process" : " processes");
  // Only for a failed run: one that coped with a refused fork was not stopped by it.
  if (stopped.empty() && group && !status->success())
    if (auto refused = group->refused_forks())
      stopped = "the run was stopped: it reached the process bound of " +
                std::to_string(confine->memory->processes()) +
                " processes for the run (--max-processes); the kernel refused " + std::to_string(refused) +
                (refused == 1 ? " new process" : " new processes");
  if (stopped.empty() && status->signal) {
    if (*status->signal == SIGXFSZ)
      stopped = "the run was stopped: it wrote a file past the bound of " + std::to_string(kFileSize >> 20) +
                " MiB a file";
    else if (*status->signal == SIGXCPU)
      stopped = "the run was stopped: it used its processor time (--timeout seconds times the online processors)";
  }

  Run run;
  run.stopped = std::move(stopped);
  run.millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  run.stdout_text = read_log(out.get());
  run.stderr_text = read_log(err.get());
  run.ok = status->success();
  return run;
}

}  // namespace qy::provenor
