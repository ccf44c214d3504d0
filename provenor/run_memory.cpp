#include "provenor/run_memory.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The mount of the v2 hierarchy, and of the v1 one that has the memory
// controller.
void find_mounts(std::optional<Mount>& v2, std::optional<Mount>& v1) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, field;
    f >> id >> parent >> dev >> root >> point >> opts;
    while (f >> field && field != "-") {
    }
    std::string type, source, super;
    f >> type >> source >> super;
    if (type == "cgroup2" && !v2) v2 = Mount{point, root};
    if (type == "cgroup" && !v1) {
      std::string list = super;
      for (char& c : list)
        if (c == ',') c = ' ';
      if (has_word(list, "memory")) v1 = Mount{point, root};
    }
  }
}

// The service's own group in a hierarchy: "0" for v2, "memory" for v1.
std::optional<fs::path> own_group(const Mount& m, bool v2) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    for (char& c : controllers)
      if (c == ',') c = ' ';
    const bool match = v2 ? line.substr(0, a) == "0" && controllers.empty() : has_word(controllers, "memory");
    if (!match) continue;
    std::string path = line.substr(b + 1);
    // A group seen from a mount of part of the hierarchy.
    if (m.root != "/" && path.rfind(m.root, 0) == 0) path = path.substr(m.root.size());
    return m.point / fs::path(path).relative_path();
  }
  return std::nullopt;
}

// The v2 parent of run groups: the service's group, once the service is in
// a leaf of it and the memory controller is on for its children.
std::expected<fs::path, std::string> v2_parent(const fs::path& own, bool is_root) {
  if (!has_word(slurp(own / "cgroup.controllers"), "memory"))
    return std::unexpected("cgroup v2 " + shown(own) + ": no memory controller");
  if (!has_word(slurp(own / "cgroup.subtree_control"), "memory")) {
    if (!is_root) {
      // A group with processes has no controller for its children: the
      // service moves into a leaf, when it is alone in its group.
      std::istringstream pids(slurp(own / "cgroup.procs"));
      for (long pid; pids >> pid;)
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
  if (procs_ >= 0) ::close(procs_);
  // Its processes have ended with the run; any left over go now.
  (void)end_group(dir_, v2_);
}

std::uint64_t RunGroup::oom_kills() const {
  // v2 counts in memory.events, v1 in memory.oom_control: "oom_kill N".
  std::istringstream in(slurp(dir_ / (v2_ ? "memory.events" : "memory.oom_control")));
  std::string key;
  std::uint64_t n = 0;
  while (in >> key >> n)
    if (key == "oom_kill") return n;
  return 0;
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

}  // namespace

RunMemory RunMemory::discover(std::uint64_t bytes) {
  RunMemory none;
  none.bytes_ = bytes;
  std::optional<Mount> v2, v1;
  find_mounts(v2, v1);
  std::vector<std::string> why;
  if (v2) {
    if (auto own = own_group(*v2, true)) {
      auto parent = v2_parent(*own, *own == v2->point);
      if (parent) {
        sweep_groups(*parent, true);
        return beneath(*parent, true, bytes);
      }
      why.push_back(parent.error());
    } else {
      why.push_back("cgroup v2: the service's group is not listed");
    }
  }
  if (v1) {
    if (auto own = own_group(*v1, false)) {
      if (::access(own->c_str(), W_OK) == 0) {
        sweep_groups(*own, false);
        return beneath(*own, false, bytes);
      }
      why.push_back("cgroup v1 memory " + shown(*own) + ": " + qy::text::last_os_error());
    }
  }
  if (!v1 && !v2) why.push_back("no cgroup hierarchy is mounted");
  for (const auto& w : why) none.why_not_ += (none.why_not_.empty() ? "" : "; ") + w;
  return none;
}

std::string RunMemory::where() const {
  return (v2_ ? "cgroup v2, beneath " : "cgroup v1 memory, beneath ") + shown(parent_);
}

std::expected<std::unique_ptr<RunGroup>, std::string> RunMemory::make() const {
  const fs::path dir =
      parent_ / ("provenor-run-" + std::to_string(::getpid()) + "-" + std::to_string(g_next.fetch_add(1)));
  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(shown(dir) + ": " + qy::text::last_os_error());
  // From here the group is removed again on every way out.
  auto group = std::make_unique<RunGroup>(dir, v2_);
  const std::string limit = std::to_string(bytes_);
  const std::pair<const char*, std::string> settings_v2[] = {
      {"memory.max", limit}, {"memory.swap.max", "0"}, {"memory.oom.group", "1"}};
  const std::pair<const char*, std::string> settings_v1[] = {{"memory.limit_in_bytes", limit},
                                                             {"memory.memsw.limit_in_bytes", limit}};
  using Settings = std::span<const std::pair<const char*, std::string>>;
  for (const auto& [file, value] : v2_ ? Settings(settings_v2) : Settings(settings_v1)) {
    const fs::path p = dir / file;
    // Swap is bounded where the kernel counts it.
    if (std::string_view(file) != "memory.max" && std::string_view(file) != "memory.limit_in_bytes" &&
        ::access(p.c_str(), F_OK) != 0)
      continue;
    if (auto set = put(p, value); !set) return std::unexpected(set.error());
  }
  group->procs_ = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (group->procs_ < 0) return std::unexpected(shown(dir / "cgroup.procs") + ": " + qy::text::last_os_error());
  return group;
}

}  // namespace qy::provenor
