/*
 * Turns a posted source into a compiled file, answering from a cache entry when its contents still
 * match its record. On a miss, compile makes a private locked folder, writes the source there,
 * runs the confined toolchain, takes the folder back and only then reads the result and stores it.
 * The folder's lock is what ties live builds to sweep_builds, which removes only folders it can
 * lock itself. Removal works through open descriptors, because a run may leave links, odd modes or
 * deep trees behind.
 */
#include "provenor/build.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "provenor/limits.hpp"
#include "provenor/runner.hpp"

namespace qy::provenor {

namespace {

// The file's bytes when it holds exactly `expected`; reads no more than that.
bool holds_exactly(const std::filesystem::path& p, std::string_view expected) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  // Room for one byte more than expected makes a longer file show: against a 3-byte source, a
  // 10-byte file yields 4 bytes and compares unequal.
  std::string bytes(expected.size() + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case here. Only bad()
  // means a read error, and gcount() gives the true length.
  if (in.bad()) return false;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes == expected;
}

// A path may hold any bytes, but dumping a JSON string that isn't valid UTF-8 throws, so paths
// pass through here before they go into an answer or a message.
std::string path_text(const std::filesystem::path& p) { return qy::text::utf8_lossy(p.string()); }

constexpr const char* kRecord = "record";

// What the cache entry's record says was written.
struct Record {
  // The entry's name is only a 64-bit hash, so two sources could meet in one entry. This digest
  // tells whose entry it is.
  std::string source_sha256;
  std::string olean_sha256;
  std::uint64_t olean_bytes = 0;
};

std::string record_text(const Record& r) {
  return nlohmann::json{{"olean_bytes", r.olean_bytes}, {"olean_sha256", r.olean_sha256},
                        {"source_sha256", r.source_sha256}}
      .dump();
}

std::optional<Record> read_record(const std::filesystem::path& entry) {
  auto text = read_regular(entry / kRecord, kRecordCap);
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which isn't an object either, so one
  // test covers both. A negative or fractional size fails the unsigned test below and makes the
  // record unusable.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto bytes = j.find("olean_bytes"), olean = j.find("olean_sha256"), src = j.find("source_sha256");
  if (bytes == j.end() || !bytes->is_number_unsigned() || olean == j.end() || !olean->is_string() ||
      src == j.end() || !src->is_string())
    return std::nullopt;
  return Record{src->get<std::string>(), olean->get<std::string>(), bytes->get<std::uint64_t>()};
}

std::string sha256_of(std::string_view bytes) { return qy::crypto::sha256_hex(qy::crypto::ByteView(bytes)); }

// The compiled file's size when the entry's files are what its record says.
std::optional<std::uint64_t> cached_olean(const std::filesystem::path& entry, std::string_view source) {
  // The cheap checks come first, and the compiled file is read and hashed only when the source
  // matches. Whatever fails, the answer is a miss, and the following build writes the entry anew.
  auto record = read_record(entry);
  if (!record || record->source_sha256 != sha256_of(source)) return std::nullopt;
  if (!holds_exactly(entry / "Post.lean", source)) return std::nullopt;
  auto olean = read_regular(entry / "Post.olean", kFileSize);
  if (!olean || olean->size() != record->olean_bytes || sha256_of(*olean) != record->olean_sha256)
    return std::nullopt;
  return record->olean_bytes;
}

// Copies a finished build into its entry. The record goes last and is
// removed first, so an entry caught half-written is a miss.
std::expected<void, std::string> store(const std::filesystem::path& entry, std::string_view source,
                                       const std::string& olean) {
  if (auto made = qy::fs::make_dirs(entry, 0755); !made) return std::unexpected(path_text(entry) + ": " + made.error());
  std::error_code ignored;
  // On a first build there is no record to remove, hence the ignored error.
  std::filesystem::remove(entry / kRecord, ignored);
  const std::string record = record_text({sha256_of(source), sha256_of(olean), olean.size()});
  const std::pair<const char*, std::string_view> files[] = {
      {"Post.lean", source}, {"Post.olean", olean}, {kRecord, record}};
  for (const auto& [name, bytes] : files) {
    const auto path = entry / name;
    // Durability isn't asked for: an entry whose contents were lost in a crash fails the sizes and
    // digests in cached_olean and is built again.
    if (auto wrote = qy::fs::write_atomic(path, bytes, {.mode = 0644, .durable = false}); !wrote)
      return std::unexpected(path_text(path) + ": " + wrote.error());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_regular(const std::filesystem::path& p, std::size_t cap) {
  // The name may have been left by a run, so it can be anything. O_NOFOLLOW refuses a link as the
  // last component, and O_NONBLOCK keeps the open from waiting for a writer if it is a FIFO, which
  // the type check below then rejects.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(qy::text::last_os_error());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(qy::text::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(qy::text::last_os_error());
    if (n == 0) return bytes;
    // Counts the bytes really read, not the size from fstat, so a file that grows meanwhile is
    // bounded too. Exactly `cap` bytes are still accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(std::string("larger than allowed"));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<BuildFolder, std::string> BuildFolder::make(const App& app, std::string_view source) {
  std::optional<BuildIds::Lease> id;
  // Without a pool of ids the lease stays empty, user() gives none, and the run keeps the
  // service's own user.
  if (app.build_ids) {
    auto taken = app.build_ids->take();
    if (!taken) return std::unexpected(taken.error());
    id.emplace(std::move(*taken));
  }
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. The random
  // suffix lets two builds with the same key have separate folders.
  std::string pattern = (app.work / "builds" / (build_key(source) + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(path_text(pattern) + ": " + qy::text::last_os_error());
  // Held until the folder is gone: a start-up sweep leaves a locked folder alone.
  int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Read before close and remove, which may change errno. No BuildFolder exists yet, so this
    // branch has to clean up by hand.
    std::string why = qy::text::last_os_error();
    if (lock >= 0) ::close(lock);
    std::error_code ignored;
    std::filesystem::remove(pattern, ignored);
    return std::unexpected(path_text(pattern) + ": " + why);
  }
  // From here on the destructor cleans up, so the early returns below need no steps of their own.
  BuildFolder folder{std::filesystem::path(pattern), lock, std::move(id)};
  if (app.disk && app.disk->available()) {
    const auto user = folder.user();
    auto made = app.disk->mount_on(folder.path_, user ? user->uid : ::geteuid(), user ? user->gid : ::getegid());
    if (!made) return std::unexpected("cannot bound the run's folder on disk: " + made.error());
    // Set only once the mount has succeeded, so the destructor doesn't unmount what was never
    // mounted, and before the lock moves, so a failure there still unmounts.
    folder.mounted_ = true;
    // The lock moves to the mounted root, which is what a start-up sweep
    // opens by the folder's name.
    int root = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0 || ::flock(root, LOCK_EX | LOCK_NB) != 0) {
      std::string why = qy::text::last_os_error();
      if (root >= 0) ::close(root);
      return std::unexpected(path_text(pattern) + ": " + why);
    }
    ::close(std::exchange(folder.lock_, root));
  }
  // Goes through the lock's descriptor, which by now is the mounted root if there is one. An
  // earlier chown would have changed the covered folder instead.
  if (auto user = folder.user(); user && ::fchown(folder.lock_, user->uid, user->gid) != 0)
    return std::unexpected(path_text(pattern) + ": " + qy::text::last_os_error());
  return folder;
}

BuildFolder::~BuildFolder() {
  // A moved-from folder has an empty path and no lock, so it must not remove anything.
  if (path_.empty()) return;
  // What the run's own file system holds goes with it at once.
  if (mounted_) unmount(path_);
  // The lock is let go only after the removal, and `id_` is destroyed after this body. The id
  // therefore returns to the pool only once removing the files it owned has been tried.
  remove_tree(path_);
  if (lock_ >= 0) ::close(lock_);
}

std::optional<qy::proc::Identity> BuildFolder::user() const {
  if (!id_) return std::nullopt;
  // One number serves as both user and group id.
  return qy::proc::Identity{id_->id(), static_cast<gid_t>(id_->id())};
}

std::expected<void, std::string> BuildFolder::put(std::string_view name, std::string_view bytes) const {
  const auto path = path_ / name;
  if (auto wrote = qy::fs::write_atomic(path, bytes, {.mode = 0644, .durable = false}); !wrote)
    return std::unexpected(path_text(path) + ": " + wrote.error());
  return {};
}

// Works on the lock's descriptor, so the folder is not looked up by name again and a mounted root
// is the one changed.
void BuildFolder::take_back() const {
  // Failing leaves it to the build user, who has no process left.
  (void)::fchown(lock_, ::geteuid(), ::getegid());
  (void)::fchmod(lock_, 0700);
}

namespace {

// A folder beneath `parent` opened to read, made readable and writable for
// us first when its owner took that away (we own it when we are not root).
int open_folder(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  // O_PATH needs no read permission on the folder itself. Such a descriptor can't be used with
  // fchmod, so the mode is changed through its /proc/self/fd name, which leads to this very folder
  // even if the entry is replaced meanwhile. It can't list entries either, hence the second open
  // at the end.
  int at = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(at);
  int changed = ::chmod(self.c_str(), 0700);
  ::close(at);
  if (changed != 0) return -1;
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the entries of `dir` that are not folders; the folders' names go
// to `folders`. False when one cannot be removed.
bool clear_files(int dir, std::vector<std::string>& folders) {
  // closedir closes the descriptor it was given, and the caller still needs `dir`, so a copy is
  // used. The copy shares its read position with `dir`, which is why the listing is rewound first.
  int copy = ::dup(dir);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  ::rewinddir(d);
  bool ok = true;
  bool opened_up = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Unlinking first spares a stat for each entry: a link is removed as a link, and a folder
    // answers EISDIR. An entry that has already gone counts as removed.
    if (::unlinkat(dir, e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR) {
      folders.emplace_back(e->d_name);
      continue;
    }
    // A folder its owner made read-only: ours to open up (once).
    if (errno == EACCES && !opened_up && ::fchmod(dir, 0700) == 0) {
      opened_up = true;
      // In a folder without write permission even a subfolder answers EACCES. Only this second
      // try, after the mode change, tells it from a file.
      if (::unlinkat(dir, e->d_name, 0) == 0) continue;
      if (errno == EISDIR) {
        folders.emplace_back(e->d_name);
        continue;
      }
    }
    ok = false;
    break;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

// `dir` needs a parent part and no trailing slash, since it is split in two: "/w/builds/k.ab"
// opens "/w/builds" and removes "k.ab" there.
bool remove_tree(const std::filesystem::path& dir) {
  int top = ::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return false;
  const bool ok = remove_tree_at(top, dir.filename().string());
  ::close(top);
  return ok;
}

// Walks depth first with a stack of its own instead of recursion. For a/ with a file f and a
// folder b/, clear_files removes f and notes b; the walk enters b, finds it empty, goes back up
// and removes b, then does the same with a from the caller's folder. At the top of the loop `cur`
// is the open folder named by the last element of `path`.
bool remove_tree_at(int parent, const std::string& top_name) {
  int top = ::dup(parent);
  if (top < 0) return false;
  // Depth is the run's choice: one descriptor open at a time, and the way
  // back up is "..", since nothing else changes the tree now.
  struct Level {
    std::string name;
    std::vector<std::string> folders;
  };
  std::vector<Level> path;
  int cur = open_folder(top, top_name.c_str());
  if (cur < 0) {
    // A missing entry counts as success. ENOTDIR or ELOOP means a file or a link stands there, and
    // that entry itself is unlinked, not what it points to.
    bool gone = errno == ENOENT || ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(top, top_name.c_str(), 0) == 0);
    ::close(top);
    return gone;
  }
  path.push_back({top_name, {}});
  bool ok = clear_files(cur, path.back().folders);
  while (ok && !path.empty()) {
    Level& level = path.back();
    if (!level.folders.empty()) {
      // Taken off the list before it is opened, so each folder is tried once and the loop can't
      // stall on one that fails.
      std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      int sub = open_folder(cur, next.c_str());
      if (sub < 0) {
        // A subfolder that has vanished is no failure; the walk goes on with the rest of this
        // level.
        ok = errno == ENOENT;
        continue;
      }
      ::close(cur);
      cur = sub;
      // push_back may move the stack's elements, so `level` must not be used after this.
      path.push_back({std::move(next), {}});
      ok = clear_files(cur, path.back().folders);
      continue;
    }
    // Moved out first, because pop_back destroys `level`.
    const std::string name = std::move(level.name);
    path.pop_back();
    // The last level returns to the caller's folder through `top`, the others through "..".
    int parent = path.empty() ? ::dup(top) : ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = parent;
    // Its files and subfolders are gone by now, so the folder is empty and can be removed. A
    // failure ends the walk and leaves the rest in place.
    if (cur < 0 || ::unlinkat(cur, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  if (cur >= 0) ::close(cur);
  ::close(top);
  return ok;
}

// The names are collected before anything is removed, because changing a folder while reading it
// may skip entries. A lock obtained here is held until the removal is over, as `fd` is closed
// last.
void sweep_builds(int builds) {
  std::vector<std::string> names;
  int copy = ::dup(builds);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    // Only a folder opened as itself: a link, or anything else, is left.
    int fd = open_folder(builds, name.c_str());
    if (fd < 0) continue;
    // A run of another service on this folder holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A killed service leaves its runs' file systems mounted.
      if (is_mount_root(builds, fd)) unmount("/proc/self/fd/" + std::to_string(builds) + "/" + name);
      remove_tree_at(builds, name);
    }
    ::close(fd);
  }
}

qy::proc::Command confined_command(const App& app, const BuildFolder& folder, std::vector<std::string> args) {
  qy::proc::Command cmd(lean_program(app), std::move(args));
  cmd.search_path = true;
  // The arguments name their files relative to this folder, as compile does with "Post.lean".
  cmd.cwd = folder.path();
  cmd.env = qy::proc::Environment::inherited();
  cmd.env.set("LEAN_PATH", path_value(app, folder.path()));
  // Temporary files stay in the one place the run may write.
  cmd.env.set("TMPDIR", folder.path().string());
  cmd.limits = run_limits(app.timeout, app.max_processes, app.max_open_files);
  std::vector<std::filesystem::path> writable{folder.path(), "/dev/null"};
  writable.insert(writable.end(), app.build_writable.begin(), app.build_writable.end());
  cmd.write_only_beneath = std::move(writable);
  return cmd;
}

// Has to be built from the same folder as the command, since it carries the user that owns the
// folder.
Confine confinement(const App& app, const BuildFolder& folder) {
  return Confine{app.helper, folder.user(), app.memory, app.disk};
}

std::string build_key(std::string_view source) {
  std::string bytes(source);
  // Hash, key and this byte together fix the names of the cache entries. Changing one of them
  // means that existing entries are no longer found.
  bytes.push_back(static_cast<char>(0xFF));
  std::array<std::uint8_t, 16> zero{};
  std::uint64_t h = qy::crypto::siphash13_u64(zero, qy::crypto::ByteView(bytes));
  char buf[17];
  // Padded with zeros to a fixed width: 0x2a becomes "000000000000002a". The buffer's 17th byte is
  // for the terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::filesystem::path build_dir(const App& app, std::string_view source) {
  return app.work / "out" / build_key(source);
}

std::string path_value(const App& app, const std::filesystem::path& dir) {
  // `dir` comes first, so it is searched before the extra entries: "/b" with "/x" and "/y" gives
  // "/b:/x:/y".
  std::string out = dir.string();
  for (const auto& e : app.lean_path) out += ":" + e;
  return out;
}

std::string lean_program(const App& app) {
  std::string program = app.lean;
  // A relative path names a file from the service's directory, not the build's.
  std::error_code ignored;
  // With the service in "/srv", "bin/lean" becomes "/srv/bin/lean". A bare "lean" stays as it is
  // and is looked up in PATH, and an absolute path is kept.
  if (program.find('/') != std::string::npos && program.front() != '/')
    program = std::filesystem::absolute(program, ignored).string();
  return program;
}

std::expected<Build, std::string> compile(const App& app, std::string_view source) {
  const std::filesystem::path entry = build_dir(app, source);
  // A hit carries no diagnostics and zero millis, even if the build that filled the entry printed
  // warnings.
  if (auto olean_bytes = cached_olean(entry, source)) {
    Build b;
    b.dir = entry;
    b.olean_bytes = *olean_bytes;
    b.ok = true;
    b.cached = true;
    return b;
  }

  // Lives until this function returns, so the folder goes away on every path out, after its result
  // has been read.
  auto folder = BuildFolder::make(app, source);
  if (!folder) return std::unexpected(folder.error());
  if (auto put = folder->put("Post.lean", source); !put) return std::unexpected(put.error());
  auto run = execute(confined_command(app, *folder, {"-o", "Post.olean", "Post.lean"}), app.timeout, folder->path(),
                     confinement(app, *folder));
  if (!run) return std::unexpected(run.error());
  // Every process of the run has ended with it.
  folder->take_back();

  Build b;
  // Set for a failed build too, although nothing is stored in the entry then.
  b.dir = entry;
  DiagnosticList diagnostics;
  diagnostics.add(run->stdout_text);
  diagnostics.add(run->stderr_text);
  b.diagnostics = std::move(diagnostics.items);
  b.truncated = diagnostics.truncated;
  b.millis = run->millis;
  // Has to follow the assignment of the diagnostics, which would overwrite the line it puts in
  // front.
  note_stop(b, run->stopped);
  // A run that succeeds but leaves no readable compiled file makes the build not ok, without an
  // error of the service. The empty error only gives both arms one type, and its text isn't used.
  auto olean = run->ok ? read_regular(folder->path() / "Post.olean", kFileSize) : std::unexpected(std::string());
  b.ok = olean.has_value();
  if (b.ok) {
    // Stores the caller's source, not the folder's copy, which lay where the run could write. A
    // failed store is returned as an error even though the compilation succeeded.
    if (auto stored = store(entry, source, *olean); !stored) return std::unexpected(stored.error());
    b.olean_bytes = olean->size();
  }
  return b;
}

void note_stop(Build& build, const std::string& stopped) {
  if (stopped.empty()) return;
  build.stopped = stopped;
  build.diagnostics.insert(build.diagnostics.begin(), Diagnostic{0, 0, "error", stopped});
}

nlohmann::json build_json(const Build& build, const std::optional<nlohmann::json>& declarations) {
  nlohmann::json diags = nlohmann::json::array();
  for (const auto& d : build.diagnostics) diags.push_back(diagnostic_json(d));
  nlohmann::json out{
      {"action", "build"},
      {"cached", build.cached},
      {"diagnostics", std::move(diags)},
      {"lean", path_text(build.dir)},
      {"millis", build.millis},
      {"module", std::string(kModule)},
      {"ok", build.ok},
      {"olean_bytes", build.olean_bytes},
  };
  // These keys are left out when they don't apply, so a reader has to test for their presence and
  // not for null or false.
  if (!build.stopped.empty()) out["stopped"] = build.stopped;
  if (build.truncated) out["truncated"] = true;
  if (declarations) out["declarations"] = *declarations;
  return out;
}

}  // namespace qy::provenor
