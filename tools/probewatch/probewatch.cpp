/*
 * Watches one process through a BPF program attached to kernel sleep and poll functions, then
 * writes the hit count as JSON. run drives it all: it parses the arguments, loads the object, puts
 * the pid in one map and clears the counter in another, and only then attaches the probes. It
 * polls until the process is gone, the timeout passes or a signal sets g_stop, the one flag shared
 * with the handler. The Report filled on the way feeds both the file and the summary line on
 * stdout.
 */
#include "tools/probewatch/probewatch.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <limits>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/proc/account.hpp"
#include "lib/text/number.hpp"

namespace probewatch {

// run tries these names one by one and skips those that do not attach, so a name the running
// kernel lacks does no harm as long as another one takes.
const std::vector<std::string_view> kFunctions = {
    "do_nanosleep",          "do_epoll_wait",   "__x64_sys_epoll_wait",
    "__x64_sys_epoll_pwait", "__x64_sys_nanosleep", "__x64_sys_clock_nanosleep",
    "do_poll",               "do_poll.constprop.0", "__x64_sys_poll",
};

// Under HOME, else the running account's home: never the builder's.
std::string default_object() {
  // An empty HOME is treated like an unset one.
  const char* env = std::getenv("HOME");
  std::string home = env && *env ? env : qy::proc::account_home();
  while (!home.empty() && home.back() == '/') home.pop_back();
  // With the trailing slashes gone, a home of "/" becomes empty and the result still starts with a
  // single slash.
  return home + "/.local/lib/bpf/vantre_regs.bpf.o";
}

int whole_number(std::string_view s) {
  auto v = qy::text::parse_signed<int>(s);
  return v ? *v : 0;
}

// An empty list gets the "required" message. An unknown option or a name without a value gets the
// usage line, and parsing stops at the first such fault.
std::variant<Settings, ArgStop> parse_args(std::string_view argv0, const std::vector<std::string>& args) {
  const ArgStop required{2, "probewatch: --pid and --out are required"};
  if (args.empty()) return required;
  const ArgStop usage{2, "usage: " + std::string(argv0) + " --pid PID --obj BPF_OBJ --out JSON [--timeout SEC]"};
  Settings s;
  s.obj = default_object();
  // Arguments are taken as name and value pairs, so a value may itself start with "--". When an
  // option is repeated, the last one wins.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage;
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--pid") {
      auto n = qy::cli::number_setting(name, value, 1, std::numeric_limits<int>::max());
      if (!n) return ArgStop{2, "probewatch: " + n.error()};
      s.pid = static_cast<int>(*n);
    } else if (name == "--obj") {
      s.obj = value;
    } else if (name == "--out") {
      s.out = value;
      // Recorded apart from the value, so an empty --out still counts as given here.
      s.out_given = true;
    } else if (name == "--timeout") {
      // Zero is accepted: the watch then normally ends at its first check, with timed_out set if
      // the process is still alive.
      auto n = qy::cli::number_setting(name, value, 0, std::numeric_limits<int>::max());
      if (!n) return ArgStop{2, "probewatch: " + n.error()};
      s.timeout = static_cast<int>(*n);
    } else {
      return usage;
    }
  }
  // A pid left at its default of 0 means --pid never came.
  if (s.pid <= 0 || !s.out_given) return required;
  return s;
}

// The command name in parentheses may itself contain spaces and ")", so the search runs from the
// end: "7 (a) b) Z 1" leaves " Z 1" and reads as dead. A line that does not have this shape counts
// as alive.
bool alive_from_stat(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return true;
  std::string_view rest = line.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ') return true;
  return rest[1] != 'Z' && rest[1] != 'X';
}

bool process_alive(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that has ended and been reaped has no /proc entry; other open failures are also
  // taken as dead.
  if (fd < 0) return false;
  // The state letter comes early in the line, so a cut tail does not matter.
  char buf[512];
  ssize_t n;
  do {
    // run installs its handlers without SA_RESTART, so a signal can interrupt this read.
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view line(buf, static_cast<std::size_t>(n));
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  return alive_from_stat(line);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative and fall
  // into the control-character branch. As it is, they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Why no kernel function took the program, in the operator's terms.
std::string no_attach_reason(int error) {
  // With an error code, exists returns false instead of throwing when a path cannot be examined.
  std::error_code ec;
  const bool kprobes = std::filesystem::exists("/sys/bus/event_source/devices/kprobe", ec) ||
                       std::filesystem::exists("/sys/kernel/tracing/kprobe_events", ec) ||
                       std::filesystem::exists("/sys/kernel/debug/tracing/kprobe_events", ec);
  std::string what = "no kernel function could be attached, so nothing is counted: ";
  if (!kprobes)
    return what + "this kernel has no kprobe event source (no kprobe under /sys/bus/event_source/devices/; "
                  "CONFIG_KPROBES is off); run it on a kernel with kprobes";
  // Tested after the kprobe check, because more privileges would not help on a kernel without
  // kprobes.
  if (error == EPERM || error == EACCES)
    return what + std::strerror(error) + "; attaching needs CAP_BPF and CAP_PERFMON (or root)";
  // An error of 0 would print as success, so EINVAL stands in for it.
  return what + "the last attach said: " + std::strerror(error == 0 ? EINVAL : error);
}

std::string fixed3(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

int duration_ms(const Report& r) {
  // Fractions of a millisecond are dropped: from 10.25 to 12.5 seconds gives 2250.
  double ms = std::trunc((r.finished_epoch - r.started_epoch) * 1000.0);
  // Only NaN differs from itself. It and values beyond int are dealt with first, because
  // converting them to int is undefined.
  if (!(ms == ms)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (ms <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(ms);
}

}  // namespace

std::string report_text(const Report& r) {
  // The second half of each pair is finished JSON, so text has to pass through json_string while
  // numbers and booleans go in bare. "loaded" can be constant because run builds a report only
  // after the load has succeeded.
  const std::pair<const char*, std::string> members[] = {
      {"pid", std::to_string(r.pid)},
      {"object", json_string(r.object)},
      {"program_name", json_string(r.program_name.empty() ? "on_kprobe" : r.program_name)},
      {"program_id", std::to_string(r.program_id)},
      {"program_type", "\"kprobe\""},
      {"attached_functions", json_string(r.attached_functions)},
      {"links_attached", std::to_string(r.links_attached)},
      {"sample_count", std::to_string(r.sample_count)},
      {"timed_out", r.timed_out ? "true" : "false"},
      {"target_alive_at_end", r.target_alive_at_end ? "true" : "false"},
      {"started_epoch", fixed3(r.started_epoch)},
      {"finished_epoch", fixed3(r.finished_epoch)},
      {"duration_ms", std::to_string(duration_ms(r))},
      {"loaded", "true"},
  };
  std::string out = "{\n";
  const std::size_t n = std::size(members);
  for (std::size_t i = 0; i < n; ++i) {
    out += "  \"";
    out += members[i].first;
    out += "\": " + members[i].second + (i + 1 < n ? ",\n" : "\n");
  }
  return out + "}\n";
}

std::string summary_line(const Report& r) {
  return "PROBEWATCH pid=" + std::to_string(r.pid) + " samples=" + std::to_string(r.sample_count) +
         " links=" + std::to_string(r.links_attached) + " functions=" + r.attached_functions + "\n";
}

namespace {

// A volatile sig_atomic_t is a type that a signal handler may portably write.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Drops libbpf's own messages; run prints its own line for each failure.
int silent_print(enum libbpf_print_level, const char*, va_list) { return 0; }

// Uses the real-time clock because the start and finish are reported as seconds since the epoch.
double wall_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads slot 0 as a 64-bit value. A failed lookup, which includes sizes that do not match the map,
// gives 0.
std::uint64_t read_count(bpf_map* map) {
  std::uint32_t key = 0;
  std::uint64_t value = 0;
  if (bpf_map__lookup_elem(map, &key, sizeof key, &value, sizeof value, 0) != 0) return 0;
  return value;
}

// Writes the whole report; the reason of the first failure, else empty. A
// link planted at the report's name is refused, not written through.
std::string write_report(const std::string& path, const std::string& text) {
  auto fd = qy::fs::open_write_nofollow(path, qy::fs::WriteMode::truncate, {.mode = 0666, .other_kinds = true});
  if (!fd) return fd.error();
  // On success the stream owns the descriptor and fclose closes it; on failure it has to be closed
  // here, after errno is saved.
  std::FILE* f = ::fdopen(*fd, "w");
  if (!f) {
    const int e = errno;
    ::close(*fd);
    return std::strerror(e);
  }
  int err = 0;
  // The EIO fallback keeps err nonzero, since a zero would be returned as success.
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) err = errno ? errno : EIO;
  // Buffered data may be written only now, so a full disk can first show up here.
  if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
  return err ? std::strerror(err) : std::string();
}

}  // namespace

// Exit status: 0 after a watch, 1 when the object cannot be set up, 2 for bad arguments, 3 when no
// probe attached, 4 when the report could not be written.
int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (qy::cli::asks_help(args))
    qy::cli::help("usage: " + std::string(argc > 0 ? argv[0] : "probewatch") +
                  " --pid PID --obj BPF_OBJ --out JSON [--timeout SEC]\n"
                  "\n"
                  "Loads the kprobe program of a BPF object and counts one process's hits into\n"
                  "the JSON report; needs kprobes and CAP_BPF with CAP_PERFMON (or root).\n");
  auto parsed = parse_args(argc > 0 ? argv[0] : "probewatch", args);
  if (auto* stop = std::get_if<ArgStop>(&parsed)) {
    std::fprintf(stderr, "%s\n", stop->message.c_str());
    return stop->status;
  }
  const Settings s = std::get<Settings>(parsed);

  // Installed before the BPF setup, so a signal that arrives during loading is remembered and the
  // watch loop is skipped, while the report is still written.
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  libbpf_set_print(silent_print);

  bpf_object* obj = bpf_object__open_file(s.obj.c_str(), nullptr);
  if (!obj) {
    int e = errno;
    std::fprintf(stderr, "probewatch: open %s failed: %s\n", s.obj.c_str(), std::strerror(e));
    return 1;
  }
  // The object owns its programs and maps, so closing it is all the cleanup the early exits need.
  bpf_program* prog = bpf_object__find_program_by_name(obj, "on_kprobe");
  if (!prog) {
    std::fprintf(stderr, "probewatch: missing on_kprobe in %s\n", s.obj.c_str());
    bpf_object__close(obj);
    return 1;
  }
  bpf_program* p = nullptr;
  // Must come before the load: programs with autoload off are skipped, so one that this kernel
  // rejects cannot fail the whole object.
  bpf_object__for_each_program(p, obj) {
    if (p != prog) bpf_program__set_autoload(p, false);
  }
  // libbpf returns a negative errno, hence the sign change for strerror.
  if (int e = bpf_object__load(obj); e != 0) {
    std::fprintf(stderr, "probewatch: load failed: %d (%s)\n", e, std::strerror(-e));
    bpf_object__close(obj);
    return 1;
  }
  bpf_map* target = bpf_object__find_map_by_name(obj, "target_pid");
  bpf_map* counts = bpf_object__find_map_by_name(obj, "sample_count");
  if (!target || !counts) {
    std::fprintf(stderr, "probewatch: missing maps in %s\n", s.obj.c_str());
    bpf_object__close(obj);
    return 1;
  }
  std::uint32_t key = 0;
  std::uint32_t pid_value = static_cast<std::uint32_t>(s.pid);
  // The pid goes in before any probe is attached, so the program never runs against an unset
  // target.
  if (int e = bpf_map__update_elem(target, &key, sizeof key, &pid_value, sizeof pid_value, BPF_ANY); e != 0) {
    std::fprintf(stderr, "probewatch: target_pid update failed: %s\n", std::strerror(-e));
    bpf_object__close(obj);
    return 1;
  }
  // Cleared before attaching too; a later reset would throw away early hits.
  std::uint64_t zero = 0;
  (void)bpf_map__update_elem(counts, &key, sizeof key, &zero, sizeof zero, BPF_ANY);

  Report r;
  r.pid = s.pid;
  r.object = s.obj;
  std::vector<bpf_link*> links;
  int attach_error = 0;
  for (auto fn : kFunctions) {
    // false asks for a probe at function entry, not at return. The name is copied into a string
    // because a string_view promises no terminator.
    bpf_link* link = bpf_program__attach_kprobe(prog, false, std::string(fn).c_str());
    if (!link) {
      // Only the last error is kept, for the message printed when nothing attaches.
      attach_error = errno;
      continue;
    }
    links.push_back(link);
    // All nine names with their commas come to 158 characters, so the limit below does not cut the
    // present list.
    std::string next = r.attached_functions.empty() ? std::string(fn) : r.attached_functions + "," + std::string(fn);
    // The list is kept to 511 characters.
    r.attached_functions = next.substr(0, 511);
  }
  r.links_attached = static_cast<int>(links.size());
  // Nothing attached counts nothing: say why, before the watch.
  if (links.empty()) std::fprintf(stderr, "probewatch: %s\n", no_attach_reason(attach_error).c_str());

  int fd = bpf_program__fd(prog);
  if (fd >= 0) {
    bpf_prog_info info{};
    std::uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      r.program_id = info.id;
      // strnlen stops at the end of the fixed array even if it holds no terminator. When the query
      // fails, the id stays 0 and report_text supplies the name.
      r.program_name.assign(info.name, strnlen(info.name, sizeof info.name));
    }
  }

  r.started_epoch = wall_now();
  // This part also runs when no probe attached: the process is still watched and a report with no
  // links is written.
  if (!g_stop) {
    for (;;) {
      r.sample_count = read_count(counts);
      double elapsed = wall_now() - r.started_epoch;
      // Checked before the timeout, so a process found dead at the deadline is not marked as timed
      // out.
      if (!process_alive(s.pid)) break;
      if (elapsed >= static_cast<double>(s.timeout)) {
        r.timed_out = true;
        break;
      }
      // Wakes every 100 ms, which is also about how far the watch can overrun its timeout. A
      // signal ends the sleep early.
      struct timespec ts{0, 100'000'000};
      ::nanosleep(&ts, nullptr);
      if (g_stop) break;
    }
  }
  // Read again while the probes are still attached, to take in hits since the last pass.
  r.sample_count = read_count(counts);
  r.finished_epoch = wall_now();
  // A fresh check, so it may be false even though timed_out is true.
  r.target_alive_at_end = process_alive(s.pid);

  // A report that could not be written is a failure, not a success.
  int status = links.empty() ? 3 : 0;
  if (std::string e = write_report(s.out, report_text(r)); !e.empty()) {
    std::fprintf(stderr, "probewatch: cannot write %s: %s\n", s.out.c_str(), e.c_str());
    // Replaces the 3 for missing probes: an unwritten report outranks it. The summary line is
    // printed either way.
    status = 4;
  }
  std::fputs(summary_line(r).c_str(), stdout);
  std::fflush(stdout);
  // The links go first, which detaches the probes before the object that holds their program is
  // closed.
  for (bpf_link* l : links) bpf_link__destroy(l);
  bpf_object__close(obj);
  return status;
}

}  // namespace probewatch
