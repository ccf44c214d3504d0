// The host around two nspawn machines, measured afresh per request: the
// CI guest (root /mnt/data3/ci-root) and the declared machine (rootfs
// /mnt/data3/chroot), the launcher file, the last declaration check report
// and six TCP probes. Only reads and closes-at-once connects; nothing here
// fails (a missing source is an absent or false field). Blocking; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessoran/ipfs_node/esc.hpp"

namespace tessoran::status {

using Seconds = std::uint64_t;  // since the Unix epoch

inline constexpr std::string_view kCiRoot = "/mnt/data3/ci-root";
inline constexpr std::string_view kCiName = "ci";
inline constexpr std::string_view kCiUnit = "ci-container.service";
inline constexpr std::string_view kRootfs = "/mnt/data3/chroot";
inline constexpr std::string_view kDeclaredPrefix = "chroot-v2";
inline constexpr std::string_view kLauncher = "/mnt/data3/chroot/usr/local/bin/systemd-nspawn";
// Bounds on what the host's files can make us read.
inline constexpr std::size_t kProcCap = 4u << 20;
inline constexpr std::size_t kReportCap = 16u << 20;

struct Probe {
  std::string name;
  std::string addr;  // host:port
  std::uint64_t connect_ms = 0;
  bool up = false;
};

struct Machine {
  std::int32_t pid = 0;
  std::optional<std::string> root, name;
  std::optional<Seconds> started;
};

struct Report {
  std::string path;
  bool read = false;
  std::optional<std::string> error;
  std::optional<bool> ok;
  std::uint64_t passed = 0, failed = 0, skipped = 0;
  std::optional<Seconds> generated_at;
  std::optional<std::uint64_t> age_seconds;
  std::vector<std::pair<std::string, std::uint64_t>> failures_by_property;
};

struct Status {
  Seconds now = 0;
  std::vector<Machine> processes;
  std::optional<Machine> ci, declared;
  std::string launcher{kLauncher};
  bool installed = false;
  std::uint64_t bytes = 0;
  std::optional<Seconds> installed_at;
  bool rootfs = false;
  Report report;
  std::vector<Probe> ports, berths;
};

// Where the host is read; production uses the defaults only.
struct HostPaths {
  std::string proc = "/proc";
  std::string launcher{kLauncher};
  std::string rootfs{kRootfs};
};

struct ProbeTarget {
  std::string name, addr;
};
struct ProbeTable {
  std::vector<ProbeTarget> ports, berths;
};
// forgejo 127.0.0.1:3001, pelmor :4001, postgres :5433; berths harbord,
// nginx, kagenti on 127.64.2.1:8410, 8412, 8413.
ProbeTable default_probes();

Status measure(const std::string& report_path);
Status measure_in(const HostPaths& paths, const ProbeTable& probes, Seconds now, const std::string& report_path);

// 250 ms connect; an address that does not parse is down without a try.
Probe probe(std::string_view name, std::string_view addr);
nlohmann::json probe_json(const Probe& p);

std::vector<Machine> nspawn_processes(const std::string& proc = "/proc");
std::optional<Seconds> started_at(std::int32_t pid, const std::string& proc = "/proc");
Report read_report(const std::string& path, Seconds now);

nlohmann::json snapshot(const Status& s);

// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string stamp(Seconds t);

// The fragment of "/status".
std::string fragment(const Status& s);
std::string ports_line(const std::vector<Probe>& probes);
std::string age(std::uint64_t seconds);
using ipfs_node::esc;

}  // namespace tessoran::status
