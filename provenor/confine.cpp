#include "provenor/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "provenor/syscall_filter.hpp"

extern char** environ;

namespace qy::provenor {

namespace {

// Landlock rights newer than the kernel headers we build with; the kernel
// tells which it knows.
constexpr std::uint64_t kResolveUnix = 1ULL << 16;  // connect to a pathname Unix socket
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttr {
  std::uint64_t fs = 0;
  std::uint64_t net = 0;
  std::uint64_t scoped = 0;
};

constexpr int kReportFd = 3;
constexpr int kGroupFd = 4;
constexpr int kPidsGroupFd = 5;

enum Stage : std::int32_t {
  kArgs = 1,
  kNetwork = 2,
  kNoUnixRules = 3,
  kUser = 4,
  kExec = 5,
  kIpc = 6,
  kFilter = 7,
  kMemory = 8,
  kProcesses = 9,
};
struct Report {
  std::int32_t stage;
  std::int32_t error;
};

[[noreturn]] void fail(Stage stage, int error) {
  Report r{stage, error};
  while (::write(kReportFd, &r, sizeof r) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v == static_cast<std::uint32_t>(-1))
    return std::nullopt;
  return v;
}

// A network namespace of our own: as root directly, else inside a user
// namespace of its own. That one maps no id (its map files are beyond the
// run's writes): the run keeps our user for every check of the host and
// only sees itself as the overflow id, and it holds no privilege after its
// exec.
void own_network() {
  if (::unshare(::geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) fail(kNetwork, errno);
}

// System V objects and POSIX message queues of a namespace of their own:
// nothing a run makes there reaches another run, and all of it ends with
// the run's last process. Needs what own_network needed (root, or the
// user namespace it made).
void own_ipc() {
  if (::unshare(CLONE_NEWIPC) != 0) fail(kIpc, errno);
}

void become(uid_t uid, gid_t gid) {
  if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail(kUser, errno);
  if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid) fail(kUser, EPERM);
}

// Unix sockets beneath the folder only; no TCP bind or connect where the
// kernel can say so (the namespace has no way out already); no signal and
// no abstract socket beyond this process's own tree.
void confine_sockets(const char* folder) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) fail(kNetwork, abi < 0 ? errno : ENOSYS);
  RulesetAttr attr;
  attr.fs = kResolveUnix;
  if (abi >= 4) attr.net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  int rules = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
  if (rules < 0) fail(errno == EINVAL ? kNoUnixRules : kNetwork, errno);
  int at = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) fail(kNetwork, errno);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = kResolveUnix;
  rule.parent_fd = at;
  if (::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) fail(kNetwork, errno);
  ::close(at);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(kNetwork, errno);
  if (::syscall(SYS_landlock_restrict_self, rules, 0U) != 0) fail(kNetwork, errno);
  ::close(rules);
}

// Looks a name up with a buffer that grows as the C library asks.
template <typename Entry, typename Lookup>
bool names(Lookup lookup) {
  std::vector<char> buf(16384);
  Entry entry{};
  Entry* found = nullptr;
  int e;
  while ((e = lookup(&entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // These say "not found" too; any other failure cannot vouch for the id.
  if (e == ENOENT || e == ESRCH || e == EBADF || e == EPERM) return false;
  return e != 0 || found != nullptr;
}

bool named(uid_t id) {
  return names<passwd>([id](passwd* p, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(id, p, b, n, r); }) ||
         names<group>([id](group* g, char* b, std::size_t n, group** r) {
           return ::getgrgid_r(static_cast<gid_t>(id), g, b, n, r);
         });
}

}  // namespace

void run_confined(int argc, char** argv) {
  // {program, flag, uid, gid, folder, address space, groups, path, argv0, args...}
  if (argc < 9) fail(kArgs, EINVAL);
  // The report goes no further than this program.
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  // The run's groups first, before anything of it can start elsewhere.
  if (std::string_view groups = argv[6]; groups != "-") {
    const std::string pid = std::to_string(::getpid());
    for (std::string_view rest = groups; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto fd = parse_id(item);
      const int group = fd && *fd <= 9 ? static_cast<int>(*fd) : -1;
      if (group != kGroupFd && group != kPidsGroupFd) fail(kArgs, EINVAL);
      if (::write(group, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        fail(group == kGroupFd ? kMemory : kProcesses, errno);
      ::close(group);
    }
  }
  std::optional<std::uint32_t> uid, gid;
  if (std::string_view(argv[2]) != "-") {
    uid = parse_id(argv[2]);
    gid = parse_id(argv[3]);
    if (!uid || !gid) fail(kArgs, EINVAL);
  }
  // The namespace needs root's privilege or a user namespace of our own:
  // before the user changes.
  const bool switch_user = uid && (*uid != ::geteuid() || *gid != ::getegid());
  if (switch_user && ::geteuid() != 0) fail(kUser, EPERM);
  own_network();
  own_ipc();
  if (switch_user) become(*uid, *gid);
  confine_sockets(argv[4]);
  // After Landlock, which set no_new_privs.
  if (int e = install_run_filter(); e != 0) fail(kFilter, e);
  // Last: this program itself may need more (a sanitizer's shadow memory).
  if (std::string_view(argv[5]) != "-") {
    std::uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(argv[5], argv[5] + std::strlen(argv[5]), bytes);
    if (ec != std::errc{} || *end != '\0') fail(kArgs, EINVAL);
    rlimit now{};
    rlim_t want = static_cast<rlim_t>(bytes);
    if (::getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_max != RLIM_INFINITY) want = std::min(want, now.rlim_max);
    rlimit limit{want, want};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) fail(kExec, errno);
  }
  std::vector<char*> args;
  args.push_back(argv[8]);
  for (int i = 9; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execve(argv[7], args.data(), environ);
  fail(kExec, errno);
}

std::expected<qy::proc::Command, std::string> confined(const qy::proc::Command& inner, const Confine& how,
                                                       const std::filesystem::path& folder, int report, int group,
                                                       int pids_group) {
  if (how.helper.empty()) return std::unexpected(std::string("no program to confine the run with"));
  std::string path = inner.program;
  if (inner.search_path && path.find('/') == std::string::npos) {
    std::optional<std::string> list;
    if (inner.env.inherit)
      if (const char* own = std::getenv("PATH")) list = own;
    for (const auto& [name, value] : inner.env.changes)
      if (name == "PATH") list = value;
    auto found = qy::proc::find_in_path(path, list.value_or("/usr/local/bin:/usr/bin:/bin"));
    if (!found) return std::unexpected(qy::text::os_error_text(ENOENT));
    path = std::move(*found);
  }
  std::vector<std::string> args{std::string(kConfineArg)};
  if (how.user) {
    args.push_back(std::to_string(how.user->uid));
    args.push_back(std::to_string(how.user->gid));
  } else {
    args.insert(args.end(), {"-", "-"});
  }
  args.push_back(folder.string());
  args.push_back(inner.limits.address_space ? std::to_string(*inner.limits.address_space) : "-");
  std::string groups;
  if (group >= 0) groups = std::to_string(kGroupFd);
  if (pids_group >= 0) groups += (groups.empty() ? "" : ",") + std::to_string(kPidsGroupFd);
  args.push_back(groups.empty() ? "-" : groups);
  args.push_back(path);
  args.push_back(inner.argv0.value_or(inner.program));
  args.insert(args.end(), inner.args.begin(), inner.args.end());
  qy::proc::Command c(how.helper, std::move(args));
  c.env = inner.env;
  c.cwd = inner.cwd;
  c.limits = inner.limits;
  c.limits.address_space.reset();
  c.umask = inner.umask;
  c.write_only_beneath = inner.write_only_beneath;
  c.extra_fds = inner.extra_fds;
  c.extra_fds.push_back({report, kReportFd});
  if (group >= 0) c.extra_fds.push_back({group, kGroupFd});
  if (pids_group >= 0) c.extra_fds.push_back({pids_group, kPidsGroupFd});
  return c;
}

std::optional<std::string> confine_failure(int report) {
  ::fcntl(report, F_SETFL, ::fcntl(report, F_GETFL) | O_NONBLOCK);
  Report r{};
  ssize_t n;
  while ((n = ::read(report, &r, sizeof r)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) return std::nullopt;
  const std::string os = qy::text::os_error_text(r.error);
  switch (r.stage) {
    case kNetwork:
      return "cannot confine the child's network: " + os;
    case kNoUnixRules:
      return "cannot confine the child's network: this kernel cannot keep Unix sockets to the run's folder (Landlock)";
    case kUser:
      return "cannot run as the build's user id: " + os;
    case kMemory:
      return "cannot bound the run's memory: joining its group: " + os;
    case kProcesses:
      return "cannot bound the run's processes: joining its group: " + os;
    case kIpc:
      return "cannot give the run an IPC namespace of its own: " + os;
    case kFilter:
      return "cannot keep the run from keyrings and from changing modes, owners, times and attributes of files "
             "(no syscall filter): " + os;
    case kExec:
      return os;
    default:
      return "cannot confine the child: bad arguments to " + std::string(kConfineArg);
  }
}

BuildIds::Lease::~Lease() {
  if (!owner_) return;
  std::lock_guard lock(owner_->m_);
  owner_->held_.erase(id_);
}

std::expected<BuildIds::Lease, std::string> BuildIds::take() {
  std::lock_guard lock(m_);
  const auto busy = running_uids();
  const std::uint64_t size = static_cast<std::uint64_t>(last_) - first_ + 1;
  // Ids that accounts name are rare in a range chosen for runs: a bounded
  // look keeps a badly chosen one from holding the caller long.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(size, 1u << 16); ++i) {
    const uid_t id = next_;
    next_ = next_ == last_ ? first_ : next_ + 1;
    if (held_.contains(id) || busy.contains(id) || named(id)) continue;
    held_.insert(id);
    return Lease(this, id);
  }
  return std::unexpected(fmt::format("no free build id in --build-ids {}-{}", first_, last_));
}

std::set<uid_t> running_uids() {
  std::set<uid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::string line;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/status");
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      const char* p = line.c_str() + 4;
      for (int k = 0; k < 4; ++k) {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p) break;
        out.insert(static_cast<uid_t>(v));
        p = end;
      }
      break;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace qy::provenor
