#include "provenor/run_memory.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace qy::provenor {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_next{0};

std::string shown(const fs::path& p) { return qy::text::utf8_lossy(p.string()); }

// Writes the text to an existing control file.
std::expected<void, std::string> put(const fs::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(shown(file) + ": " + qy::text::last_os_error());
  ssize_t n;
  while ((n = ::write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  const int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return std::unexpected(shown(file) + ": " + qy::text::os_error_text(e));
  return {};
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_word(const std::string& list, std::string_view word) {
  std::istringstream in(list);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

struct Mount {
  fs::path point;
  std::string root;
};

struct Mounts {
  std::optional<Mount> v2, memory, pids;  // memory, pids: cgroup v1
};

// The mount of the v2 hierarchy, and of the v1 ones that have the memory
// and the pids controller.
Mounts find_mounts() {
  Mounts found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, field;
    f >> id >> parent >> dev >> root >> point >> opts;
    while (f >> field && field != "-") {
    }
    std::string type, source, super;
    f >> type >> source >> super;
    if (type == "cgroup2" && !found.v2) found.v2 = Mount{point, root};
    if (type == "cgroup") {
      std::string list = super;
      for (char& c : list)
        if (c == ',') c = ' ';
      if (!found.memory && has_word(list, "memory")) found.memory = Mount{point, root};
      if (!found.pids && has_word(list, "pids")) found.pids = Mount{point, root};
    }
  }
  return found;
}

// The service's own group in a hierarchy: "0" for v2 (no controller), else
// the v1 line of the controller.
std::optional<fs::path> own_group(const Mount& m, std::string_view controller = {}) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    for (char& c : controllers)
      if (c == ',') c = ' ';
    const bool match =
        controller.empty() ? line.substr(0, a) == "0" && controllers.empty() : has_word(controllers, controller);
    if (!match) continue;
    std::string path = line.substr(b + 1);
    // A group seen from a mount of part of the hierarchy.
    if (m.root != "/" && path.rfind(m.root, 0) == 0) path = path.substr(m.root.size());
    return m.point / fs::path(path).relative_path();
  }
  return std::nullopt;
}

// The v2 parent of run groups: the service's group, once the service is in
// a leaf of it and the memory controller is on for its children. The pids
// controller goes on next to it where the group has it; `pids` says why
// not otherwise.
std::expected<fs::path, std::string> v2_parent(const fs::path& own, bool is_root, std::string& pids) {
  const std::string controllers = slurp(own / "cgroup.controllers");
  if (!has_word(controllers, "memory"))
    return std::unexpected("cgroup v2 " + shown(own) + ": no memory controller");
  const std::string subtree = slurp(own / "cgroup.subtree_control");
  if (!has_word(subtree, "memory")) {
    if (!is_root) {
      // A group with processes has no controller for its children: the
      // service moves into a leaf, when it is alone in its group.
      std::istringstream procs(slurp(own / "cgroup.procs"));
      for (long pid; procs >> pid;)
        if (pid != ::getpid())
          return std::unexpected("cgroup v2 " + shown(own) + ": holds other processes than the service");
      const fs::path leaf = own / "provenor-service";
      if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected("cgroup v2 " + shown(leaf) + ": " + qy::text::last_os_error());
      if (auto moved = put(leaf / "cgroup.procs", std::to_string(::getpid())); !moved)
        return std::unexpected("cgroup v2 " + moved.error());
    }
    if (auto on = put(own / "cgroup.subtree_control", "+memory"); !on) return std::unexpected("cgroup v2 " + on.error());
  }
  if (!has_word(controllers, "pids")) {
    pids = "cgroup v2 " + shown(own) + ": no pids controller";
  } else if (!has_word(subtree, "pids")) {
    if (auto on = put(own / "cgroup.subtree_control", "+pids"); !on) pids = "cgroup v2 " + on.error();
  }
  return own;
}

}  // namespace

namespace {

// Kills what is left in a group and removes it; false when it stays.
bool end_group(const fs::path& dir, bool v2) {
  for (int i = 0; i < 500; ++i) {
    if (v2) {
      (void)put(dir / "cgroup.kill", "1");
    } else {
      std::istringstream pids(slurp(dir / "cgroup.procs"));
      for (long pid; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (::rmdir(dir.c_str()) == 0 || errno != EBUSY) return errno != EBUSY;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

RunGroup::~RunGroup() {
  for (Part* part : {&memory_, &pids_}) {
    if (part->procs >= 0) ::close(part->procs);
    // Its processes have ended with the run; any left over go now.
    if (!part->dir.empty()) (void)end_group(part->dir, part->v2);
  }
}

std::uint64_t event_count(const fs::path& file, std::string_view key) {
  std::istringstream in(slurp(file));
  std::string name;
  std::uint64_t n = 0;
  while (in >> name >> n)
    if (name == key) return n;
  return 0;
}

std::uint64_t RunGroup::oom_kills() const {
  if (memory_.dir.empty()) return 0;
  // v2 counts in memory.events, v1 in memory.oom_control: "oom_kill N".
  return event_count(memory_.dir / (memory_.v2 ? "memory.events" : "memory.oom_control"), "oom_kill");
}

std::uint64_t RunGroup::refused_forks() const {
  if (!counts_processes_) return 0;
  const fs::path& dir = pids_.dir.empty() ? memory_.dir : pids_.dir;
  // The kernel counts a refusal in the group that forked, whichever
  // group's bound it met.
  std::istringstream peak(slurp(dir / "pids.peak"));
  if (std::uint64_t most = 0; peak >> most && most < pids_max_) return 0;
  // v1 and v2 alike: "max N".
  return event_count(dir / "pids.events", "max");
}

RunMemory RunMemory::beneath(fs::path parent, bool v2, std::uint64_t bytes) {
  RunMemory m;
  m.parent_ = std::move(parent);
  m.v2_ = v2;
  m.bytes_ = bytes;
  return m;
}

namespace {

// The groups of services that are gone (killed during a run): their
// names hold the service's pid.
void sweep_groups(const fs::path& parent, bool v2) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view prefix = "provenor-run-";
    if (!name.starts_with(prefix)) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)end_group(it->path(), v2);
  }
}

// The service's own group in a v1 hierarchy, where it may make groups
// (swept of those of services that are gone); else why not.
std::expected<fs::path, std::string> v1_parent(const std::optional<Mount>& mount, std::string_view controller) {
  if (!mount) return std::unexpected("no cgroup v1 " + std::string(controller) + " hierarchy is mounted");
  auto own = own_group(*mount, controller);
  if (!own) return std::unexpected("cgroup v1 " + std::string(controller) + ": the service's group is not listed");
  if (::access(own->c_str(), W_OK) != 0)
    return std::unexpected("cgroup v1 " + std::string(controller) + " " + shown(*own) + ": " +
                           qy::text::last_os_error());
  sweep_groups(*own, false);
  return *own;
}

std::string joined(const std::vector<std::string>& why) {
  std::string out;
  for (const auto& w : why) out += (out.empty() ? "" : "; ") + w;
  return out;
}

}  // namespace

RunMemory RunMemory::discover(std::uint64_t bytes, std::uint64_t processes) {
  RunMemory found;
  found.bytes_ = bytes;
  found.processes_ = processes;
  const Mounts mounts = find_mounts();
  std::vector<std::string> why, pids_why;
  if (mounts.v2) {
    if (auto own = own_group(*mounts.v2)) {
      std::string pids_not;
      auto parent = v2_parent(*own, *own == mounts.v2->point, pids_not);
      if (parent) {
        sweep_groups(*parent, true);
        found.parent_ = *parent;
        found.v2_ = true;
        if (pids_not.empty()) {
          found.pids_parent_ = *parent;
          found.pids_v2_ = true;
        } else {
          pids_why.push_back(pids_not);
        }
      } else {
        // The pids controller goes with the memory one there.
        why.push_back(parent.error());
        pids_why.push_back(parent.error());
      }
    } else {
      why.push_back("cgroup v2: the service's group is not listed");
      pids_why.push_back(why.back());
    }
  }
  if (!found.available() && mounts.memory) {
    if (auto parent = v1_parent(mounts.memory, "memory")) {
      found.parent_ = *parent;
    } else {
      why.push_back(parent.error());
    }
  }
  if (!found.counts_processes()) {
    if (auto parent = v1_parent(mounts.pids, "pids")) {
      found.pids_parent_ = *parent;
    } else {
      pids_why.push_back(parent.error());
    }
  }
  if (!mounts.v2 && !mounts.memory) why.push_back("no cgroup hierarchy is mounted");
  if (!found.available()) found.why_not_ = joined(why);
  if (!found.counts_processes()) found.pids_why_not_ = joined(pids_why);
  return found;
}

std::string RunMemory::where() const {
  return (v2_ ? "cgroup v2, beneath " : "cgroup v1 memory, beneath ") + shown(parent_);
}

std::string RunMemory::processes_where() const {
  return (pids_v2_ ? "cgroup v2, beneath " : "cgroup v1 pids, beneath ") + shown(pids_parent_);
}

namespace {

using Settings = std::span<const std::pair<const char*, std::string>>;

// Makes a group named `name` beneath `parent` into `part`, its settings
// written (those after the first only where the kernel has their file).
std::expected<void, std::string> make_part(const fs::path& parent, const std::string& name, bool v2, Settings settings,
                                           RunGroup::Part& part) {
  const fs::path dir = parent / name;
  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(shown(dir) + ": " + qy::text::last_os_error());
  // From here the group is removed again on every way out.
  part.dir = dir;
  part.v2 = v2;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const fs::path p = dir / settings[i].first;
    if (i > 0 && ::access(p.c_str(), F_OK) != 0) continue;
    if (auto set = put(p, settings[i].second); !set) return std::unexpected(set.error());
  }
  part.procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (part.procs < 0) return std::unexpected(shown(dir / "cgroup.procs") + ": " + qy::text::last_os_error());
  return {};
}

}  // namespace

std::expected<std::unique_ptr<RunGroup>, std::string> RunMemory::make() const {
  const std::string name = "provenor-run-" + std::to_string(::getpid()) + "-" + std::to_string(g_next.fetch_add(1));
  auto group = std::make_unique<RunGroup>();
  const std::string limit = std::to_string(bytes_);
  // The kernel takes no bound above its most processes ever.
  constexpr std::uint64_t kPidsLimit = 1u << 22;
  const std::uint64_t pids_max = std::min(processes_, kPidsLimit);
  const std::string processes = std::to_string(pids_max);
  if (available()) {
    // Swap is bounded where the kernel counts it.
    const std::pair<const char*, std::string> settings_v2[] = {
        {"memory.max", limit}, {"memory.swap.max", "0"}, {"memory.oom.group", "1"}};
    const std::pair<const char*, std::string> settings_v1[] = {{"memory.limit_in_bytes", limit},
                                                               {"memory.memsw.limit_in_bytes", limit}};
    if (auto made = make_part(parent_, name, v2_, v2_ ? Settings(settings_v2) : Settings(settings_v1), group->memory_);
        !made)
      return std::unexpected("cannot bound the run's memory: " + made.error());
  }
  if (counts_processes()) {
    if (pids_v2_) {
      if (auto set = put(group->memory_.dir / "pids.max", processes); !set)
        return std::unexpected("cannot bound the run's processes: " + set.error());
    } else {
      const std::pair<const char*, std::string> settings[] = {{"pids.max", processes}};
      if (auto made = make_part(pids_parent_, name, false, settings, group->pids_); !made)
        return std::unexpected("cannot bound the run's processes: " + made.error());
    }
    group->counts_processes_ = true;
    group->pids_max_ = pids_max;
  }
  return group;
}

}  // namespace qy::provenor
