#include "tools/snapwell/snapwell.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "lib/cli/cli.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace snapwell {

const std::vector<std::string_view> kUsage = {
    "usage: snapwell --pid <PID> | --cmd <CMD> [-o output.jsonl] [-d seconds]",
    "",
    "Records a process's system call registers from /proc/<pid>/syscall.",
    "Output: JSONL with one register snapshot per line.",
    "",
    "Requires: reading that file (the process's own user, or root)",
};

Parsed parse_args(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool takes_value = a == "--pid" || a == "--cmd" || a == "--output" || a == "-o" || a == "--duration" || a == "-d";
    // Every argument is an option with its value; another word is refused.
    if (!takes_value) return Stop{"unexpected argument " + qy::text::debug_quoted(a)};
    if (i + 1 >= args.size()) return Usage{};
    const std::string& v = args[++i];
    if (a == "--pid") {
      auto n = qy::text::parse_unsigned<std::uint32_t>(v);
      if (!n) return Stop{qy::cli::refusal(a, v, "not a process id", "a whole number up to 4294967295")};
      o.pid = *n;
    } else if (a == "--cmd") {
      o.cmd = v;
    } else if (a == "--output" || a == "-o") {
      o.output = v;
    } else {
      auto n = qy::text::parse_unsigned<std::uint64_t>(v);
      if (!n) return Stop{qy::cli::refusal(a, v, "not a whole number of seconds", "a whole number")};
      o.duration = *n;
    }
  }
  if (!o.pid && !o.cmd) return Usage{};
  return o;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view strip_0x(std::string_view s) {
  while (s.starts_with("0x")) s.remove_prefix(2);
  return s;
}

std::uint64_t hex_word(std::string_view s) {
  auto v = qy::text::parse_unsigned<std::uint64_t>(strip_0x(s), 16);
  return v ? *v : 0;
}

}  // namespace

std::optional<std::string> snapshot_line(std::string_view proc_text, std::uint32_t pid, std::uint64_t ts_ns) {
  auto f = fields(proc_text);
  if (f.size() < 9 || f[0] == "running") return std::nullopt;
  static constexpr const char* kArgs[] = {"ax", "bx", "cx", "dx", "si", "di"};
  std::string line;
  line.reserve(200);
  line += "{\"ts\":" + std::to_string(ts_ns) + ",\"pid\":" + std::to_string(pid) + ",\"syscall\":";
  line += f[0];
  for (int i = 0; i < 6; ++i) {
    line += ",\"";
    line += kArgs[i];
    line += "\":" + std::to_string(hex_word(f[1 + i]));
  }
  line += ",\"sp\":\"0x";
  line += strip_0x(f[7]);
  line += "\",\"ip\":\"0x";
  line += strip_0x(f[8]);
  line += "\"}\n";
  return line;
}

namespace {

// Reads the whole proc file; the errno of the failure otherwise.
int read_proc(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1024];
  int err = 0;
  // The file is one short line; more than 4 KiB is not it.
  while (out.size() < 4096) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

// A buffered writer that keeps the first failure.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { ::close(fd_); }
  void add(const std::string& s) {
    buf_ += s;
    if (buf_.size() >= kCap) flush();
  }
  void flush() {
    std::size_t off = 0;
    while (error_ == 0 && off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
      } else {
        off += static_cast<std::size_t>(n);
      }
    }
    buf_.clear();
  }
  int error() const { return error_; }

 private:
  static constexpr std::size_t kCap = 64 * 1024;
  int fd_;
  std::string buf_;
  int error_ = 0;
};

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  for (auto w : fields(s)) out.emplace_back(w);
  return out;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& err) {
  Parsed parsed = parse_args(args);
  // A command line refused as written is status 2, a failure while running 1.
  if (std::holds_alternative<Usage>(parsed)) {
    for (auto l : kUsage) err << l << "\n";
    err.flush();
    return 2;
  }
  if (auto* s = std::get_if<Stop>(&parsed)) {
    err << "snapwell: " << s->message << "\n";
    return 2;
  }
  const Options& o = std::get<Options>(parsed);

  // The output is opened before the command starts: a recording that
  // cannot be kept is not worth starting a program for. A link planted at
  // the output's name is refused, not written through.
  auto opened = qy::fs::open_write_nofollow(o.output, qy::fs::WriteMode::truncate, {.mode = 0666, .other_kinds = true});
  if (!opened) {
    err << "snapwell: can't create output " << o.output << ": " << opened.error() << "\n";
    err.flush();
    return 1;
  }
  Out out(*opened);

  std::optional<qy::proc::Child> child;
  if (o.cmd) {
    auto words = split_words(*o.cmd);
    if (words.empty()) {
      err << "snapwell: failed to spawn command\n";
      return 1;
    }
    qy::proc::Command c(words[0], {words.begin() + 1, words.end()});
    c.search_path = true;
    qy::proc::SpawnOptions so;
    so.stdin_mode = qy::proc::Stdio::inherit;
    auto started = qy::proc::spawn(c, so);
    if (!started) {
      err << "snapwell: failed to spawn command\n";
      return 1;
    }
    child = std::move(*started);
    err << "spawned PID " << child->pid() << " for: " << *o.cmd << "\n";
  }
  // The operator's own command: waiting for it is the job, so no deadline.
  auto wait_child = [&] {
    if (child) child->wait();
  };
  std::uint32_t pid = o.pid ? *o.pid : static_cast<std::uint32_t>(child->pid());

  err << "snapwell: PID=" << pid << " output=" << o.output << " duration=" << o.duration << "s\n"
      << "snapwell: polling /proc/" << pid << "/syscall every 100 microseconds (the process's own user, or root, "
      << "may read it)\n";
  err.flush();

  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const unsigned __int128 limit_ns = static_cast<unsigned __int128>(o.duration) * 1'000'000'000u;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  std::string text;
  bool first = true;
  for (;;) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t elapsed = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    if (elapsed >= limit_ns) break;
    if (int e = read_proc(path, text); e != 0) {
      // Refused access is not "recorded 0": the operator needs to know.
      if (first && (e == EACCES || e == EPERM)) {
        err << "snapwell: cannot read " << path << ": " << qy::text::os_error_text(e) << "\n";
        err.flush();
        wait_child();
        return 1;
      }
      break;
    }
    first = false;
    if (auto line = snapshot_line(text, pid, elapsed)) {
      out.add(*line);
      ++count;
    }
    struct timespec ts{0, 100'000};
    ::nanosleep(&ts, nullptr);
  }
  out.flush();
  if (out.error() != 0) {
    err << "snapwell: cannot write " << o.output << ": " << qy::text::os_error_text(out.error()) << "\n";
    err.flush();
    wait_child();
    return 1;
  }
  err << "recorded " << count << " register snapshots to " << o.output << "\n";
  err.flush();
  wait_child();
  return 0;
}

}  // namespace snapwell
