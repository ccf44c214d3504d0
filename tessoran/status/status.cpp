/*
 * Takes a snapshot of the host: it scans a proc tree for systemd-nspawn processes, checks the
 * launcher and the root directory, reads the verification report and tries a set of TCP ports.
 * measure supplies the clock, the default paths and the default targets; measure_in does the work
 * with these passed in, so it can run on a prepared tree. Input that is missing or malformed
 * becomes an empty optional, a false flag or an error text inside the Status. snapshot then turns
 * a filled Status into JSON without measuring again.
 */
#include "tessoran/status/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/http_raw/probe.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"

namespace tessoran::status {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Applies to each probe, and run goes through its targets one after another. Six default targets
// that all time out therefore add about 1.5 seconds to a measurement.
constexpr auto kProbeLimit = 250ms;

// The range from tab to carriage return takes in newline, vertical tab and form feed. Plain
// comparisons keep the result independent of the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Accepts a number just when it fills the whole text. An empty text, trailing characters as in
// "80x", or a value too large for T gives nullopt: 65536 fails for a 16-bit T. A minus sign is
// possible for signed types alone.
template <typename T>
std::optional<T> decimal(std::string_view s, bool plus_ok) {
  // Removes a single plus, so "+80" gives 80 while "++80" is refused by the next test.
  if (plus_ok && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> u64(std::string_view s) { return decimal<std::uint64_t>(s, true); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A JSON integer written without fraction or exponent, 0..2^64-1.
std::uint64_t counter(const json& doc, const char* member) {
  auto it = doc.find(member);
  if (it == doc.end()) return 0;
  // Must come before the signed test, because is_number_integer is true for unsigned values too,
  // and reading one above 2^63-1 as signed would not keep its value. Negative numbers, fractions,
  // strings and a missing member all count as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::optional<Seconds> mtime_of(const std::string& path) {
  auto st = qy::fs::file_stamp(path);
  // A time at or before the epoch is treated as unknown, not as a date in 1970.
  if (!st || st->mtime_sec <= 0) return std::nullopt;
  return static_cast<Seconds>(st->mtime_sec);
}

// Writes null for an empty optional, so the member stays in the JSON and readers can rely on
// finding it.
template <typename T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json stamp_or_null(const std::optional<Seconds>& t) { return t ? json(stamp(*t)) : json(nullptr); }

json machine_json(const Machine& m) {
  return json{{"name", or_null(m.name)}, {"pid", m.pid}, {"root", or_null(m.root)}, {"startedAt", stamp_or_null(m.started)}};
}

json probes_json(const std::vector<Probe>& ps) {
  json a = json::array();
  for (const auto& p : ps) a.push_back(probe_json(p));
  return a;
}

std::vector<Probe> run(const std::vector<ProbeTarget>& targets) {
  std::vector<Probe> out;
  for (const auto& t : targets) out.push_back(probe(t.name, t.addr));
  return out;
}

}  // namespace

// Hosts have to be address literals, as probe reports a name as down. A target added here reaches
// both the page and the JSON, since each loops over the lists.
ProbeTable default_probes() {
  return {{{"forgejo", "127.0.0.1:3001"}, {"pelmor", "127.0.0.1:4001"}, {"postgres", "127.0.0.1:5433"}},
          {{"harbord", "127.64.2.1:8410"}, {"nginx", "127.64.2.1:8412"}, {"kagenti", "127.64.2.1:8413"}}};
}

Status measure(const std::string& report_path) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which is raised to 0. The time is read
  // once and handed on, so all ages of one Status refer to the same moment.
  const Seconds now = since.count() < 0 ? 0 : static_cast<Seconds>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return measure_in(HostPaths{}, default_probes(), now, report_path);
}

Status measure_in(const HostPaths& paths, const ProbeTable& probes, Seconds now, const std::string& report_path) {
  Status s;
  s.now = now;
  s.processes = nspawn_processes(paths.proc);
  // The list is sorted by pid and the first match is kept, so the lowest pid wins when several
  // processes fit. One process may fill both ci and declared. An empty root or name equals no
  // constant, but calling starts_with needs the explicit test first.
  for (const auto& m : s.processes) {
    if (!s.ci && (m.root == kCiRoot || m.name == kCiName)) s.ci = m;
    if (!s.declared && (m.root == kRootfs || (m.name && m.name->starts_with(kDeclaredPrefix)))) s.declared = m;
  }
  struct stat st {};
  // stat follows symbolic links, so the size and time are those of the target. If it fails,
  // installed stays false and the other launcher fields are left alone.
  if (::stat(paths.launcher.c_str(), &st) == 0) {
    s.installed = true;
    s.bytes = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec > 0) s.installed_at = static_cast<Seconds>(st.st_mtim.tv_sec);
  }
  s.report = read_report(report_path, now);
  // st still holds the launcher's data here. The mode is looked at just after this second stat has
  // succeeded, so the order of the two conditions matters.
  s.rootfs = ::stat(paths.rootfs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  s.ports = run(probes.ports);
  s.berths = run(probes.berths);
  return s;
}

Probe probe(std::string_view name, std::string_view addr) {
  const auto t0 = std::chrono::steady_clock::now();
  Probe p{std::string(name), std::string(addr), 0, false};
  const auto colon = addr.rfind(':');
  std::optional<std::uint16_t> port;
  // The port has to be plain digits within 16 bits. If it is missing or malformed, port stays
  // empty and the probe is reported as down without a connection attempt.
  if (colon != std::string_view::npos) port = decimal<std::uint16_t>(addr.substr(colon + 1), false);
  // probe_tcp takes address literals only: a name is down without a try.
  if (port) p.up = qy::http::raw::probe_tcp(addr.substr(0, colon), *port, kProbeLimit).up;
  // Measured with the steady clock, so a change of the system time cannot distort it. A failed
  // attempt is timed as well, and a silent host shows up with roughly the probe limit.
  p.connect_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  return p;
}

json probe_json(const Probe& p) {
  return json{{"addr", p.addr}, {"connectMs", p.connect_ms}, {"name", p.name}, {"up", p.up}};
}

// Finds running containers from their command lines alone, without starting a helper program. An
// unreadable proc directory gives an empty list, which looks the same as no container running.
std::vector<Machine> nspawn_processes(const std::string& proc) {
  std::vector<Machine> out;
  auto entries = qy::fs::list_dir(proc);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // Processes are the entries with numeric names; others, such as "self" or "meminfo", are
    // skipped.
    auto pid = decimal<std::int32_t>(qy::text::utf8_lossy(e.name), true);
    if (!pid) continue;
    // A process can end between the listing and this read, so a failure just skips it. Kernel
    // threads have an empty command line and are skipped too.
    auto raw = qy::fs::read_regular_prefix(proc + "/" + e.name + "/cmdline", kProcCap);
    if (!raw || raw->empty()) continue;
    std::vector<std::string> args;
    std::string_view rest = *raw;
    // Arguments are separated by NUL bytes. Empty ones are dropped, so an index in args can be
    // lower than the position on the real command line.
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      auto piece = rest.substr(0, nul);
      if (!piece.empty()) args.push_back(qy::text::utf8_lossy(piece));
      // Stops after a last piece that has no NUL. Going on would compute npos + 1, which is 0,
      // remove nothing and loop forever.
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    if (args.empty()) continue;
    const auto slash = args[0].rfind('/');
    // Compares the base name, so a full path such as /usr/local/bin/systemd-nspawn matches as well
    // as the bare name.
    if ((slash == std::string::npos ? args[0] : args[0].substr(slash + 1)) != "systemd-nspawn") continue;
    Machine m;
    m.pid = *pid;
    // The step is taken inside the body because an option with a separate value uses up two
    // arguments. If an option is repeated, the later value replaces the earlier one.
    for (std::size_t i = 1; i < args.size();) {
      const std::string& a = args[i];
      // Gives nullopt when the option is the last argument, so the field stays empty and nothing
      // past the end is read.
      auto next = [&]() { return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt; };
      if (a == "-D" || a == "--directory") {
        m.root = next();
        i += 2;
      } else if (a == "-M" || a == "--machine") {
        m.name = next();
        i += 2;
      } else if (a.starts_with("--directory=")) {
        // 12 is the length of "--directory=", as 10 is that of "--machine=" below; each must
        // change along with its prefix.
        m.root = a.substr(12);
        ++i;
      } else if (a.starts_with("--machine=")) {
        m.name = a.substr(10);
        ++i;
      } else {
        ++i;
      }
    }
    m.started = started_at(m.pid, proc);
    out.push_back(std::move(m));
  }
  // Puts the pids in numeric order, which measure_in relies on when it keeps the first match.
  std::stable_sort(out.begin(), out.end(), [](const Machine& a, const Machine& b) { return a.pid < b.pid; });
  return out;
}

std::optional<Seconds> started_at(std::int32_t pid, const std::string& proc) {
  auto line = qy::fs::read_regular_prefix(proc + "/" + std::to_string(pid) + "/stat", kProcCap);
  if (!line) return std::nullopt;
  // The process name stands in parentheses and may itself contain spaces or a closing parenthesis.
  // Searching from the end finds the real one: in "12 (a) b) S 1" the rest begins at " S 1".
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*line).substr(close + 1);
  std::optional<std::uint64_t> ticks;
  // The first field after the name is number 3 of the stat line, so index 19 is number 22, the
  // start time in clock ticks since boot. A line with fewer fields gives nullopt.
  for (int field = 0; field < 20; ++field) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    if (field == 19) ticks = u64(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (!ticks) return std::nullopt;
  auto stat = qy::fs::read_regular_prefix(proc + "/stat", kProcCap);
  if (!stat) return std::nullopt;
  std::optional<std::uint64_t> btime;
  std::string_view text = *stat;
  while (!btime && !text.empty()) {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    // After a last line without a newline the text becomes empty, which ends the loop even when no
    // btime was found.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.starts_with("btime ")) btime = u64(trim(l.substr(6)));
  }
  if (!btime) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  // Falls back to 100 ticks per second when the system gives no usable value, which also rules out
  // a division by zero.
  if (hz <= 0) hz = 100;
  // Boot time plus whole seconds since boot: with btime 1700000000, 12345 ticks and 100 ticks per
  // second the result is 1700000123.
  return *btime + *ticks / static_cast<std::uint64_t>(hz);
}

Report read_report(const std::string& path, Seconds now) {
  Report r;
  r.path = qy::text::utf8_lossy(path);
  // Asks for one byte more than allowed. A file of exactly the cap still passes, and a larger one
  // is recognised without being read in full.
  auto text = qy::fs::read_regular_prefix(path, kReportCap + 1);
  if (!text) {
    r.error = fmt::format("{}: {}", r.path, text.error());
    return r;
  }
  if (text->size() > kReportCap) {
    r.error = fmt::format("{}: larger than {} bytes", r.path, kReportCap);
    return r;
  }
  auto doc = qy::json::parse(*text);
  if (!doc) {
    r.error = fmt::format("{}: {}", r.path, doc.error());
    return r;
  }
  // Means that the text parsed as JSON. A document that is not an object also counts as read and
  // leaves the counts and ok at their defaults.
  r.read = true;
  if (doc->is_object()) {
    if (auto it = doc->find("ok"); it != doc->end() && it->is_boolean()) r.ok = it->get<bool>();
    r.passed = counter(*doc, "passed");
    r.failed = counter(*doc, "failed");
    r.skipped = counter(*doc, "skipped");
    if (auto it = doc->find("generatedAt"); it != doc->end() && it->is_string()) {
      const auto& g = it->get_ref<const std::string&>();
      // The prefix has five characters, so "unix:1700000000" gives 1700000000. Another form, or a
      // bad number after the prefix, leaves the time empty for the fallback further down.
      if (g.starts_with("unix:")) r.generated_at = u64(std::string_view(g).substr(5));
    }
    if (auto it = doc->find("checks"); it != doc->end() && it->is_array()) {
      std::map<std::string, std::uint64_t> counts;
      for (const auto& c : *it) {
        if (!c.is_object()) continue;
        auto st = c.find("status");
        // Counts just the checks whose status is exactly "fail"; entries of another shape are
        // passed over without an error.
        if (st == c.end() || !st->is_string() || st->get_ref<const std::string&>() != "fail") continue;
        auto p = c.find("property");
        ++counts[p != c.end() && p->is_string() ? p->get<std::string>() : std::string("unknown")];
      }
      r.failures_by_property.assign(counts.begin(), counts.end());
      // The map delivers the properties in name order, and a stable sort keeps that order among
      // equal counts. From a:1, b:3, c:1 the result is b, a, c.
      std::stable_sort(r.failures_by_property.begin(), r.failures_by_property.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
    }
  }
  // Without a usable time in the report, the file's own modification time stands in. The age is 0
  // for a time in the future, and empty if neither source gave one.
  if (!r.generated_at) r.generated_at = mtime_of(path);
  if (r.generated_at) r.age_seconds = now > *r.generated_at ? now - *r.generated_at : 0;
  return r;
}

std::string stamp(Seconds t) {
  // Seconds into the day; the quotient is the day number since the epoch. For 90061 that is day 1
  // and 3661 seconds, which prints as 01:01:01.
  const Seconds sod = t % 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", qy::text::civil_date(static_cast<std::int64_t>(t / 86400)), sod / 3600,
                     sod % 3600 / 60, sod % 60);
}

json snapshot(const Status& s) {
  // Keeps two cases apart: null means no process or an unknown start, while 0 means a start at or
  // after the measurement. The declared return type is needed because the branches return
  // different types.
  auto since = [&](const std::optional<Machine>& m) -> json {
    if (!m || !m->started) return nullptr;
    return s.now > *m->started ? s.now - *m->started : 0;
  };
  json processes = json::array();
  for (const auto& m : s.processes) processes.push_back(machine_json(m));
  json failures = json::array();
  for (const auto& [p, n] : s.report.failures_by_property) failures.push_back(json{{"property", p}, {"rows", n}});
  // Folds "no process" and "no start time" into one empty value, so startedAt and startedAtUnix
  // are null together.
  const std::optional<Seconds> ci_started = s.ci ? s.ci->started : std::nullopt;
  // nlohmann::json makes an object of a brace list just when each element is a pair led by a
  // string; an entry of another shape would turn its level into an array. The root members hold
  // the expected constants, while the directories the processes were started with are under
  // processes.
  return json{
      {"ci",
       {{"pid", s.ci ? json(s.ci->pid) : json(nullptr)},
        {"ports", probes_json(s.ports)},
        {"root", kCiRoot},
        {"running", s.ci.has_value()},
        {"startedAgeSeconds", since(s.ci)},
        {"startedAt", stamp_or_null(ci_started)},
        {"startedAtUnix", or_null(ci_started)},
        {"unit", kCiUnit}}},
      {"declared",
       {{"berths", probes_json(s.berths)},
        {"booted", s.declared.has_value()},
        {"pid", s.declared ? json(s.declared->pid) : json(nullptr)},
        {"root", kRootfs},
        {"rootfs", s.rootfs}}},
      {"measuredAt", stamp(s.now)},
      {"measuredAtUnix", s.now},
      {"nspawn",
       {{"bytes", s.bytes},
        {"installed", s.installed},
        {"installedAt", stamp_or_null(s.installed_at)},
        {"launcher", s.launcher},
        {"processes", std::move(processes)}}},
      {"report",
       {{"ageSeconds", or_null(s.report.age_seconds)},
        {"error", or_null(s.report.error)},
        {"failed", s.report.failed},
        {"failuresByProperty", std::move(failures)},
        {"generatedAt", stamp_or_null(s.report.generated_at)},
        {"ok", or_null(s.report.ok)},
        {"passed", s.report.passed},
        {"path", s.report.path},
        {"read", s.report.read},
        {"skipped", s.report.skipped}}},
  };
}

}  // namespace tessoran::status
