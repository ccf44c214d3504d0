/*
 * Turns the command line and environment into a checked Settings, then turns that into the App
 * that requests share. settle refuses malformed arguments first, then fills each field from the
 * option, else the variable, else the default, and stops at the first bad value. start_app takes
 * the result, has open_work vet and open the work directory, prepares its subfolders, probes the
 * toolchain and only then builds the App. Errors travel back as message text in std::expected; a
 * toolchain that fails its probe is recorded in the App instead of ending the start.
 */
#include "provenor/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include "lib/fs/fs.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "provenor/build.hpp"
#include "provenor/disassemble.hpp"
#include "provenor/limits.hpp"

namespace qy::provenor {

// Relies on settle having checked the arguments first: there every even position holds a known
// option, so the steps of two here stay aligned with the pairs. A repeated key appends, which lets
// pick take the last value while --lean-path uses them all.
OptionTable scan_options(const std::vector<std::string>& args) {
  OptionTable table;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      table[a.substr(2)].push_back(i + 1 < args.size() ? args[i + 1] : std::string());
      i += 2;
    } else {
      i += 1;
    }
  }
  return table;
}

std::vector<std::string> split_lean_path(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::size_t start = 0;
    while (true) {
      std::size_t colon = v.find(':', start);
      std::string_view piece = std::string_view(v).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // Trimming only decides whether a piece is blank; the piece itself is stored with its
      // spaces. "a::b:" gives "a" and "b", since the empty middle and the empty tail after the
      // last colon are both dropped.
      if (!qy::text::trim(piece).empty()) out.emplace_back(piece);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return out;
}

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One sign at most: "++1" fails at the digit test, and a lone "+" is left empty and refused
  // below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can neither wrap nor pass max. With max 65535,
    // "65535" reaches 6553 with d = 5, and (65535 - 5) / 10 is 6553, so it is accepted; "65536"
    // has d = 6, the bound drops to 6552 and it is refused. The subtraction needs max to be at
    // least 9.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The last option value, else the variable when it is valid text.
std::optional<std::string> pick(const OptionTable& table, const std::string& key, const EnvLookup& env,
                                const std::string& var) {
  // An option given on the command line wins even when its value is empty, so "--port" as the last
  // word reaches parse_port as empty text and is an error; the variable is not consulted.
  if (auto it = table.find(key); it != table.end() && !it->second.empty()) return it->second.back();
  if (auto v = env(var); v && qy::text::is_valid_utf8(*v)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

// The value is copied into a string at once, because the pointer from getenv may be invalidated by
// a later change to the environment.
EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::pair<uid_t, uid_t>> parse_build_ids(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The highest id accepted is 4294967294; the one above it is (uid_t)-1, which the system calls
  // read as "no id".
  constexpr std::uint64_t kMax = static_cast<uid_t>(-1) - 1;
  auto first = parse_unsigned(text.substr(0, dash), kMax);
  auto last = parse_unsigned(text.substr(dash + 1), kMax);
  // The split is at the first dash, so "5-6-7" fails on the "6-7" part. "1000-1001" is the
  // smallest kind of range that passes; "1000-1000" and a reversed range do not.
  if (!first || !last || *first == 0 || *last <= *first) return std::nullopt;
  return std::pair{static_cast<uid_t>(*first), static_cast<uid_t>(*last)};
}

std::expected<Settings, std::string> settle(const std::vector<std::string>& args, const EnvLookup& env) {
  // Every argument is an option with its value: one not known, or a word
  // between them, is refused rather than passed over.
  static constexpr std::string_view known[] = {"bind",       "port",      "lean",          "lean-path",
                                               "work",       "timeout",   "build-user",    "build-ids",
                                               "max-processes", "build-writable", "max-memory",
                                               "max-disk",   "max-open-files"};
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) return std::unexpected("unexpected argument " + a);
    bool listed = false;
    for (std::string_view k : known) listed = listed || a.substr(2) == k;
    if (!listed) return std::unexpected("unknown option " + a);
  }
  OptionTable table = scan_options(args);
  Settings s;
  if (auto v = pick(table, "bind", env, "PROVENOR_BIND")) s.bind = *v;
  if (auto v = pick(table, "port", env, "PROVENOR_PORT")) {
    auto port = parse_port(*v);
    if (!port) return std::unexpected("--port is not a port number: " + *v);
    s.port = *port;
  }
  if (auto v = pick(table, "lean", env, "LEAN_BIN")) s.lean = *v;
  // Unlike the options read through pick, every --lean-path counts and the lists are joined in
  // order. Giving the option at all, even blank, hides LEAN_PATH_EXTRA.
  if (auto it = table.find("lean-path"); it != table.end()) {
    s.lean_path = split_lean_path(it->second);
  } else if (auto v = env("LEAN_PATH_EXTRA"); v && qy::text::is_valid_utf8(*v)) {
    s.lean_path = split_lean_path({*v});
  }
  if (auto v = pick(table, "work", env, "PROVENOR_WORK")) {
    s.work = *v;
  } else {
    auto tmp = env("TMPDIR");
    s.work = std::filesystem::path(tmp && !tmp->empty() ? *tmp : "/tmp") / "dazu-provenor";
  }
  if (auto v = pick(table, "timeout", env, "PROVENOR_TIMEOUT")) {
    auto secs = parse_seconds(*v);
    if (!secs) return std::unexpected("--timeout is not a number of seconds: " + *v);
    s.timeout = *secs;
  }
  // Once the one user of every run; a setting left from then must not
  // pass unnoticed.
  if (pick(table, "build-user", env, "PROVENOR_BUILD_USER"))
    return std::unexpected(std::string("--build-user is gone: each run takes a user id of its own from --build-ids"));
  if (auto v = pick(table, "build-ids", env, "PROVENOR_BUILD_IDS")) {
    auto ids = parse_build_ids(*v);
    if (!ids) return std::unexpected("--build-ids is not a range FIRST-LAST of at least two user ids above 0: " + *v);
    s.build_ids = *ids;
  }
  if (auto v = pick(table, "max-processes", env, "PROVENOR_MAX_PROCESSES")) {
    auto n = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
    if (!n || *n == 0) return std::unexpected("--max-processes is not a positive number: " + *v);
    s.max_processes = *n;
  }
  // Only the last --build-writable is split; repeating the option replaces the list, so several
  // paths must share one value separated by colons.
  if (auto v = pick(table, "build-writable", env, "PROVENOR_BUILD_WRITABLE")) s.build_writable = split_lean_path({*v});
  if (auto v = pick(table, "max-memory", env, "PROVENOR_MAX_MEMORY")) {
    // The bound is the largest count of MiB whose shift by 20 still fits 64 bits. 512 becomes
    // 536870912 bytes; a larger count than the bound is refused here instead of losing its high
    // bits in the shift. max-disk below follows the same rule.
    auto mib = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max() >> 20);
    if (!mib || *mib == 0) return std::unexpected("--max-memory is not a positive number of MiB: " + *v);
    s.max_memory = *mib << 20;
  }
  if (auto v = pick(table, "max-disk", env, "PROVENOR_MAX_DISK")) {
    auto mib = parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max() >> 20);
    if (!mib || *mib == 0) return std::unexpected("--max-disk is not a positive number of MiB: " + *v);
    s.max_disk = *mib << 20;
  }
  if (auto v = pick(table, "max-open-files", env, "PROVENOR_MAX_OPEN_FILES")) {
    // A run needs its three streams and the toolchain's own files.
    auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
    if (!n || *n < 16) return std::unexpected("--max-open-files is not a number of at least 16: " + *v);
    s.max_open_files = *n;
  }
  return s;
}

std::expected<std::pair<std::filesystem::path, int>, std::string> open_work(const std::filesystem::path& given) {
  std::error_code ec;
  // Normalising works on the text alone: ".." is removed before any link could be looked at, so
  // the walk and the opening below deal with one plain absolute path.
  std::filesystem::path work = std::filesystem::absolute(given, ec).lexically_normal();
  if (ec) return std::unexpected(given.string() + ": " + qy::text::os_error_text(ec.value()));
  // A trailing slash leaves an empty last component: "/srv/w/" becomes "/srv/w" here. Without this
  // the walk below would start at the work directory itself instead of its parent.
  if (!work.has_filename()) work = work.parent_path();
  if (work == work.root_path()) return std::unexpected(work.string() + ": not a folder of its own");
  const std::string text = qy::text::utf8_lossy(work.string());
  // Nobody else may put a link in place of any folder on the way later:
  // each one above is root's or ours, and writable by no one else unless
  // sticky. Checked before anything is made; the missing ones will be ours.
  for (auto above = work.parent_path();; above = above.parent_path()) {
    struct stat up {};
    const std::string shown = qy::text::utf8_lossy(above.string());
    // A missing folder is skipped, as it will be created, and a link is left for
    // open_folders_below to refuse. For "/srv/a/w" the walk checks "/srv/a", "/srv" and "/", the
    // root included. Mode 1777, usual for /tmp, passes through its sticky bit; 0777 does not.
    if (::lstat(above.c_str(), &up) == 0 && !S_ISLNK(up.st_mode)) {
      if (up.st_uid != 0 && up.st_uid != ::geteuid())
        return std::unexpected(shown + ": a folder above the work directory owned by another user");
      if ((up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (up.st_mode & S_ISVTX) == 0)
        return std::unexpected(shown + ": a folder above the work directory that others may write (and not sticky)");
    }
    if (above == above.root_path()) break;
  }
  // Every folder on the way, opened as itself: a link anywhere is refused.
  auto fd = qy::fs::open_folders_below(work.root_path(), work.relative_path(), {.mode = 0711});
  if (!fd) return std::unexpected(qy::text::utf8_lossy(fd.error()));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the answer is about the very folder the
  // caller receives. On success the descriptor passes to the caller; on failure it is closed here.
  if (::fstat(*fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(*fd);
    return std::unexpected(text + ": owned by another user or writable by others");
  }
  return std::pair{work, *fd};
}

std::expected<std::shared_ptr<const App>, std::string> start_app(const Settings& settings) {
  // Runs start through this program's own file.
  std::error_code self_ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", self_ec);
  if (self_ec) return std::unexpected("/proc/self/exe: " + qy::text::os_error_text(self_ec.value()));
  // The work directory is ours alone: a planted "Post.olean" would pass as a
  // cached build. Others may pass through it (mode 0711) to a build folder
  // of theirs.
  auto opened = open_work(settings.work);
  if (!opened) return std::unexpected(opened.error());
  const std::filesystem::path work = opened->first;
  // Closes its descriptor on every return path, early errors included; -1 means none yet. It must
  // not be copied, or the same number would be closed twice.
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } work_fd{opened->second}, builds_fd{-1};
  // Sets the exact mode, whatever the umask or an existing folder's earlier bits left there. The
  // subfolders get the same treatment below.
  if (::fchmod(work_fd.fd, 0711) != 0) return std::unexpected(work.string() + ": " + qy::text::last_os_error());
  // The runs may pass through builds/ to a folder of their own, and list
  // nothing; out/ they never need.
  for (auto [sub, mode] : {std::pair{"out", 0700}, std::pair{"builds", 0711}}) {
    const std::string dir = qy::text::utf8_lossy((work / sub).string());
    auto made = qy::fs::open_folders_below(work, sub, {.mode = static_cast<mode_t>(mode)});
    if (!made) return std::unexpected(qy::text::utf8_lossy(made.error()));
    if (::fchmod(*made, static_cast<mode_t>(mode)) != 0) {
      ::close(*made);
      return std::unexpected(dir + ": " + qy::text::last_os_error());
    }
    // The descriptor of builds/ is kept for the sweep that follows; the one of out/ has served
    // once its mode is set.
    if (std::string_view(sub) == "builds") builds_fd.fd = *made;
    else ::close(*made);
  }
  // Runs before the App exists, so no request served from it can have a build under way yet.
  sweep_builds(builds_fd.fd);
  if (auto wrote = write_inspect(work); !wrote) return std::unexpected(wrote.error());

  qy::proc::Command probe(settings.lean, {"--version"});
  probe.search_path = true;
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  opts.stdout_cap = 64 * 1024;
  opts.stderr_cap = 64 * 1024;
  auto ran = qy::proc::run(probe, opts);
  std::optional<std::string> missing;
  // The order matters: without a result there is nothing further to read, and a time-out is tested
  // before the exit status so that it is reported as one.
  if (!ran)
    missing = "--lean " + settings.lean + ": " + ran.error();
  else if (ran->timed_out)
    missing = "--lean " + settings.lean + " does not run: timed out after " + std::to_string(kProbeTimeout.count()) + "s";
  else if (!ran->status.success())
    missing = "--lean " + settings.lean + " does not run: " +
              std::string(qy::text::trim(qy::text::utf8_lossy(ran->err.bytes)));

  auto app = std::make_shared<App>();
  app->lean = settings.lean;
  app->lean_path = settings.lean_path;
  app->work = work;
  // The version stays empty when the probe failed. This test has to come before the next line,
  // which moves the message away.
  if (!missing) app->version = std::string(qy::text::trim(qy::text::utf8_lossy(ran->out.bytes)));
  app->lean_missing = std::move(missing);
  app->timeout = settings.timeout;
  // Only root can switch to another user id, and run_confined refuses a switch without it.
  // Otherwise the pointer stays null and users of the App must allow for that.
  if (::geteuid() == 0) app->build_ids = std::make_shared<BuildIds>(settings.build_ids.first, settings.build_ids.second);
  app->helper = self.string();
  app->max_processes = settings.max_processes;
  app->build_writable.assign(settings.build_writable.begin(), settings.build_writable.end());
  app->permits = std::make_shared<Permits>(kPermits);
  app->keys = std::make_shared<KeyLocks>();
  app->memory = std::make_shared<const RunMemory>(RunMemory::discover(settings.max_memory, settings.max_processes));
  // Needs builds/ to exist, which the loop above has ensured.
  app->disk = std::make_shared<const RunDisk>(RunDisk::discover(settings.max_disk, work / "builds"));
  app->max_open_files = settings.max_open_files;
  // The App becomes read-only for its holders, yet the permits, key locks and build ids stay
  // changeable, because const does not reach through their shared pointers.
  return std::shared_ptr<const App>(std::move(app));
}

}  // namespace qy::provenor
