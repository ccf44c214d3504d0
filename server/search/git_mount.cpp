/*
 * Keeps an index of the files and directory listings under a set of git roots, saves it as JSON
 * lines, and answers name searches, content searches, listings and reads from it. One cache serves
 * the process, and get_cache() gives access that holds its lock while it lives. Rows come from the
 * saved file, from index_all() or from a file being read. The long walk runs on a private cache
 * without that lock, and is merged only if the mounts were not set again meanwhile. rows_version_
 * tells the name search when its packed copy is out of date.
 */
#include "server/search/git_mount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/search/search_config.hpp"

namespace quillory::git_mount {

namespace fs = std::filesystem;

namespace {

const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::git_mount"};
  return l;
}

// ---- clocks -----------------------------------------------------------------

std::mutex& clock_mu() {
  static std::mutex m;
  return m;
}
// An empty function stands for the real clock. Both hooks are read and replaced under clock_mu().
std::function<std::uint64_t()>& wall_hook() {
  static std::function<std::uint64_t()> f;
  return f;
}
std::function<std::uint64_t()>& mono_hook() {
  static std::function<std::uint64_t()> f;
  return f;
}

// Seconds since 1970, used for the times that are saved with rows and listings and so must still
// make sense after a restart.
std::uint64_t wall_now() {
  {
    std::lock_guard l(clock_mu());
    // The hook runs with clock_mu() held, so it must not call set_clocks_for_tests().
    if (wall_hook()) return wall_hook()();
  }
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
// Used for the pause between flushes, which a change of the system's time must not stretch or
// shorten.
std::uint64_t mono_now() {
  {
    std::lock_guard l(clock_mu());
    if (mono_hook()) return mono_hook()();
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ---- records ----------------------------------------------------------------

const qy::json::Record<DirEntry>& dir_entry_record() {
  // These keys are the format on disk, as part of each listing line; renaming one makes saved
  // listings unreadable.
  static const qy::json::Record<DirEntry> r{"DirEntry",
                                            {
                                                qy::json::required("name", &DirEntry::name),
                                                qy::json::required("rel_path", &DirEntry::rel_path),
                                                qy::json::required("is_dir", &DirEntry::is_dir),
                                                qy::json::required("is_submodule", &DirEntry::is_submodule),
                                                qy::json::required("size", &DirEntry::size),
                                                qy::json::required("ext", &DirEntry::ext),
                                            },
                                            qy::json::ArrayForm::exact};
  return r;
}

const qy::json::Record<DirCacheEntry>& listing_record() {
  // Lines carry no type tag: load_file() tries the file row first and this record second, so the
  // two sets of required keys must stay different.
  static const qy::json::Record<DirCacheEntry> r{
      "DirCacheEntry",
      {
          qy::json::required("mount_id", &DirCacheEntry::mount_id),
          qy::json::required("rel_path", &DirCacheEntry::rel_path),
          qy::json::required("entries", &DirCacheEntry::entries, dir_entry_record()),
          qy::json::required("cached_at", &DirCacheEntry::cached_at),
      },
      qy::json::ArrayForm::exact};
  return r;
}

const qy::json::Record<GitFileEntry>& row_record() {
  // head_commit and branch are optional because a root need not be a repository, and a detached
  // HEAD has no branch. The lower-cased names are not saved; store() makes them again on loading.
  static const qy::json::Record<GitFileEntry> r{
      "GitFileEntry",
      {
          qy::json::required("path", &GitFileEntry::path),
          qy::json::required("repo_root", &GitFileEntry::repo_root),
          qy::json::required("rel_path", &GitFileEntry::rel_path),
          qy::json::required("name", &GitFileEntry::name),
          qy::json::required("ext", &GitFileEntry::ext),
          qy::json::required("size", &GitFileEntry::size),
          qy::json::optional("head_commit", &GitFileEntry::head_commit),
          qy::json::optional("branch", &GitFileEntry::branch),
          qy::json::required("is_submodule", &GitFileEntry::is_submodule),
          qy::json::required("submodule_chain", &GitFileEntry::submodule_chain),
          qy::json::required("mtime", &GitFileEntry::mtime),
          qy::json::required("mount_id", &GitFileEntry::mount_id),
          qy::json::required("last_accessed", &GitFileEntry::last_accessed),
          qy::json::required("access_count", &GitFileEntry::access_count),
      },
      qy::json::ArrayForm::exact};
  return r;
}

// ---- small helpers ------------------------------------------------------------

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not UTF-8 counts as unset, so the caller's default applies.
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Digits only, one leading "+", no overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // One "+" is gone by now, so "+12" gives 12 while "++1", "+" and "" give nothing.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto n = qy::text::parse_unsigned<std::uint64_t>(s);
  if (!n) return std::nullopt;
  return *n;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// Compares whole components: "a/../b" is caught, "a..b" and "..." are not.
bool has_dotdot(std::string_view rel) {
  std::size_t pos = 0;
  // "<=" also visits the empty component after a trailing slash, where substr at the very end is
  // still valid.
  while (pos <= rel.size()) {
    std::size_t e = rel.find('/', pos);
    if (e == std::string_view::npos) e = rel.size();
    if (rel.substr(pos, e - pos) == "..") return true;
    pos = e + 1;
  }
  return false;
}

// Bytes that are not UTF-8 are replaced so that the path fits into JSON; such a path may no longer
// open the file.
std::string display(const fs::path& p) { return qy::text::utf8_lossy(p.native()); }

// Extension without its dot ("" for none, and for ".gitignore").
std::string extension_of(const std::string& name) {
  // "a.tar.gz" gives "gz", and "name." gives "".
  std::string e = fs::path(name).extension().native();
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  return e;
}

// lstat, so a dangling link counts as existing, and a .git that is a file counts like a directory.
bool exists_nofollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Reads a regular file without blocking on FIFOs; at most cap bytes (a
// longer file is refused unread).
std::optional<std::string> read_regular(const std::string& path, std::optional<std::uint64_t> cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that was checked is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (cap && static_cast<std::uint64_t>(st.st_size) > *cap)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (cap && out.size() > *cap) {  // grew while read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// Text that is not UTF-8 is treated like a file that cannot be read.
std::optional<std::string> read_text_file(const std::string& path, std::optional<std::uint64_t> cap = {}) {
  auto t = read_regular(path, cap);
  if (!t || !qy::text::is_valid_utf8(*t)) return std::nullopt;
  return t;
}

// Resolves every link and needs the path to exist; a failure comes back as nothing instead of an
// exception.
std::optional<std::string> real_path(const std::string& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c.native();
}

// Both paths must already be canonical, since only the text is compared. Under "/a/b" lie "/a/b"
// and "/a/b/c" but not "/a/bc", which is what the test for "/" after the prefix is for. The root
// "/" needs its own case because it already ends in that slash.
bool under(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// ---- references -------------------------------------------------------------

bool safe_ref_name(std::string_view ref) {
  // Keeps a name read from a repository's files from leading elsewhere: "refs/heads/main" passes,
  // "config" and "refs/../config" do not.
  if (ref.substr(0, 5) != "refs/" || ref.find('\0') != std::string_view::npos) return false;
  return !has_dotdot(ref);
}

std::optional<std::string> packed_ref(const std::string& gitdir, std::string_view ref) {
  auto text = read_text_file(gitdir + "/packed-refs", std::uint64_t{64} << 20);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t e = t.find('\n', pos);
    if (e == std::string_view::npos) e = t.size();
    std::string_view line = qy::text::trim(t.substr(pos, e - pos));
    pos = e + 1;
    // "#" starts the header line, and "^" gives the commit behind the annotated tag on the line
    // above; neither names a reference.
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    // A line is the id, a space and the reference name, so the part before the first space is the
    // answer.
    if (qy::text::trim(line.substr(sp + 1)) == ref) return std::string(line.substr(0, sp));
  }
  return std::nullopt;
}

// A reference below refs/: its loose file inside the git directory, else
// its packed-refs line; a symbolic reference is followed (8 steps at most).
std::optional<std::string> resolve_ref(const std::string& gitdir, std::string ref, int steps) {
  // The bound ends a loop: two references that name each other give nothing after 8 rounds.
  for (; steps < 8; ++steps) {
    if (!safe_ref_name(ref)) return std::nullopt;
    std::optional<std::string> text;
    // A join that is refused leaves text empty, just like a missing loose file, and packed-refs is
    // asked next.
    if (auto p = qy::fs::join_contained_real(gitdir, ref)) text = read_text_file(p->native(), 1 << 16);
    if (!text) return packed_ref(gitdir, ref);
    std::string_view v = qy::text::trim(*text);
    if (v.substr(0, 5) != "ref: ") return std::string(v);
    ref = std::string(qy::text::trim(v.substr(5)));
  }
  return std::nullopt;
}

// Works only where .git is a directory. Where it is a file, as in submodules and linked worktrees,
// there is no text, and so neither branch nor commit.
std::optional<std::string> head_text(const std::string& dir) {
  const std::string gitdir = (fs::path(dir) / ".git").native();
  struct stat st {};
  if (::stat(gitdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return read_text_file(gitdir + "/HEAD", 1 << 16);
}

// ---- the process-wide instance ------------------------------------------------

struct Global {
  // Guards both the pointer and the cache behind it; CacheAccess carries this lock.
  std::mutex mu;
  std::unique_ptr<GitMountCache> cache;
};
Global& global() {
  static Global* g = new Global;  // never destroyed: detached threads may use it at exit
  return *g;
}

}  // namespace

// ---- lines ----------------------------------------------------------------------

std::string write_file_row(const GitFileEntry& e) {
  std::string out;
  row_record().write(e, out);
  return out;
}
std::string write_listing(const DirCacheEntry& d) {
  std::string out;
  listing_record().write(d, out);
  return out;
}
std::optional<GitFileEntry> read_file_row(std::string_view line) {
  auto r = row_record().read(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}
std::optional<DirCacheEntry> read_listing(std::string_view line) {
  auto r = listing_record().read(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// files_ and dirs_ share this form: "repo:src/a.c" for a file, "repo:" for the listing of the
// mount's root.
std::string row_key(std::string_view mount_id, std::string_view rel_path) {
  std::string k(mount_id);
  k.push_back(':');
  k.append(rel_path);
  return k;
}

// ---- HEAD ----------------------------------------------------------------------

std::optional<std::string> git_branch(const std::string& dir) {
  auto head = head_text(dir);
  if (!head) return std::nullopt;
  std::string_view t = qy::text::trim(*head);
  // The prefix is 16 characters long, so "ref: refs/heads/feature/x" gives "feature/x". A detached
  // HEAD gives nothing.
  if (t.size() >= 16 && t.substr(0, 16) == "ref: refs/heads/") return std::string(qy::text::trim(t.substr(16)));
  return std::nullopt;
}

std::optional<std::string> git_head_commit(const std::string& dir) {
  auto head = head_text(dir);
  if (!head) return std::nullopt;
  const std::string& raw = *head;
  if (raw.size() > 3 && raw.compare(0, 4, "ref:") == 0) {
    std::string_view t = qy::text::trim(raw);
    if (t.size() < 5 || t.substr(0, 5) != "ref: ") return std::nullopt;
    // A branch without a commit yet has neither a loose file nor a packed line, and gives nothing.
    return resolve_ref((fs::path(dir) / ".git").native(), std::string(qy::text::trim(t.substr(5))), 0);
  }
  // A detached HEAD holds the commit id itself.
  return std::string(qy::text::trim(raw));
}

// ---- construction and mounts ---------------------------------------------------

GitMountCache GitMountCache::make() {
  GitMountCache c;
  const std::string spool = env("UUCP_SPOOL").value_or("/mnt/data1/spool/uucp/pastebin");
  c.cache_path_ = env("GIT_MOUNT_CACHE").value_or(spool + "/git_mount_cache.jsonl");
  // Counts from creation, so the first timed flush comes 31 seconds later at the earliest.
  c.last_flush_ = mono_now();
  std::optional<std::uint64_t> mf;
  if (auto v = env("GIT_MOUNT_MAX_FILES")) mf = parse_count(*v);
  // The environment wins over the saved budget; a value that does not parse counts as not given.
  c.max_files_ = mf ? *mf : search_config::load().budgets.git_max_files;
  std::optional<std::uint64_t> md;
  if (auto v = env("GIT_MOUNT_MAX_DIRS")) md = parse_count(*v);
  c.max_dirs_ = md.value_or(2000);
  // Must come before load_file(), which keeps just the lines whose mount is known. Eviction
  // follows because the file may hold more than the current limits allow.
  c.set_mounts(search_config::load().git);
  c.load_file();
  c.evict_lru();
  return c;
}

GitMountCache GitMountCache::make_with_roots(const std::vector<std::string>& roots) {
  // make() mounts the configured roots and loads their rows; mounting the given roots afterwards
  // drops the rows that do not belong to them.
  GitMountCache c = make();
  c.set_mounts(roots);
  return c;
}

// Replaces the mounts and drops the file rows that no longer belong to one. Blank roots, and roots
// that cannot be resolved, are passed over without an error.
void GitMountCache::set_mounts(const std::vector<std::string>& roots) {
  mounts_.clear();
  for (const auto& r : roots) {
    std::string_view t = qy::text::trim(r);
    if (t.empty()) continue;
    auto canon = real_path(std::string(t));
    if (!canon) continue;
    fs::path p(*canon);
    std::string id = p.filename().native();
    // The root "/" has no last component and gets this name.
    if (id.empty() || !qy::text::is_valid_utf8(id)) id = "unknown";
    // HEAD is read once here, and index_all() copies the result into its rows; a later commit
    // shows there after the mounts are set again.
    GitMountInfo m{id, display(p), id, git_head_commit(*canon), git_branch(*canon)};
    mounts_[id] = std::move(m);
  }
  std::size_t dropped = 0;
  for (auto it = files_.begin(); it != files_.end();) {
    auto m = mounts_.find(it->second.mount_id);
    // The id alone is not enough: when "/x/repo" gives way to "/y/repo" both are called "repo",
    // and the old rows must still go.
    if (m == mounts_.end() || m->second.root != it->second.repo_root) {
      it = files_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  // Moves only when rows were erased; the name search then drops its pointers to them.
  rows_version_ += dropped;
  if (dropped) log().info("git mounts: dropped {} row(s) of removed roots", dropped);
  dirty_ = true;
  // Raised even when the roots are the same, so a warm-up that began before this call is not
  // merged.
  ++generation_;
}

// Adds the saved rows and listings that fit the current mounts. A file that is missing or not
// UTF-8 leaves the cache as it was, and a line that fits neither record is passed over.
void GitMountCache::load_file() {
  auto text = read_text_file(cache_path_);
  if (!text) return;
  std::string_view t = *text;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t e = t.find('\n', pos);
    if (e == std::string_view::npos) e = t.size();
    std::string_view line = t.substr(pos, e - pos);
    pos = e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (qy::text::trim(line).empty() || line.front() == '#') continue;
    if (auto row = read_file_row(line)) {
      auto m = mounts_.find(row->mount_id);
      if (m != mounts_.end() && m->second.root == row->repo_root) {
        // The key is built on its own line because the row is moved away in the next.
        std::string key = row_key(row->mount_id, row->rel_path);
        store(std::move(key), std::move(*row));
      }
    } else if (auto d = read_listing(line)) {
      if (mounts_.contains(d->mount_id)) {
        std::string key = row_key(d->mount_id, d->rel_path);
        dirs_[key] = std::move(*d);
      }
    }
  }
  std::fprintf(stderr, "[git_mount] Loaded %zu file entries, %zu dir listings from disk\n", files_.size(), dirs_.size());
}

namespace {
std::string lowered(const std::string& s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? qy::text::ascii_lower(s) : qy::text::to_lower(s);
}
}  // namespace

// Gives a row its lower-cased names and moves rows_version_, which the name search relies on.
// Leaves dirty_ alone, since rows from load_file() are already on disk; a caller with something
// new to save sets it, as put_row() does.
void GitMountCache::store(std::string key, GitFileEntry e) {
  e.lower_name = lowered(e.name);
  e.lower_rel = lowered(e.rel_path);
  files_.insert_or_assign(std::move(key), std::move(e));
  ++rows_version_;
}

void GitMountCache::put_row(GitFileEntry e) {
  std::string key = row_key(e.mount_id, e.rel_path);
  store(std::move(key), std::move(e));
  dirty_ = true;
}

// ---- eviction, flushing, statistics ---------------------------------------------

void GitMountCache::evict_lru() {
  if (files_.size() > max_files_) {
    // Erasing from an unordered_map invalidates just the erased iterator, so the others in this
    // list stay usable.
    std::vector<std::unordered_map<std::string, GitFileEntry>::iterator> its;
    its.reserve(files_.size());
    for (auto it = files_.begin(); it != files_.end(); ++it) its.push_back(it);
    const std::size_t excess = files_.size() - max_files_;
    // Brings the rows to evict to the front without sorting the rest. With 12 rows and a limit of
    // 10, excess is 2, position 1 is settled, and its[0] and its[1] are the ones to go.
    std::nth_element(its.begin(), its.begin() + static_cast<std::ptrdiff_t>(excess - 1), its.end(),
                     [](const auto& a, const auto& b) {
                       // The longest unused rows go first; among equal times, those used less
                       // often.
                       return std::pair(a->second.last_accessed, a->second.access_count) <
                              std::pair(b->second.last_accessed, b->second.access_count);
                     });
    for (std::size_t i = 0; i < excess; ++i) files_.erase(its[i]);
    // The packed name index holds pointers to rows, and those just erased must not be followed.
    ++rows_version_;
    std::fprintf(stderr, "[git_mount] LRU evicted %zu file entries (%zu remaining)\n", excess, files_.size());
    dirty_ = true;
  }
  if (dirs_.size() > max_dirs_) {
    std::vector<std::unordered_map<std::string, DirCacheEntry>::iterator> its;
    its.reserve(dirs_.size());
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) its.push_back(it);
    const std::size_t excess = dirs_.size() - max_dirs_;
    // Listings go by the time they were read from disk, not by when they were last asked for.
    std::nth_element(its.begin(), its.begin() + static_cast<std::ptrdiff_t>(excess - 1), its.end(),
                     [](const auto& a, const auto& b) { return a->second.cached_at < b->second.cached_at; });
    for (std::size_t i = 0; i < excess; ++i) dirs_.erase(its[i]);
    std::fprintf(stderr, "[git_mount] LRU evicted %zu dir entries (%zu remaining)\n", excess, dirs_.size());
    dirty_ = true;
  }
}

std::expected<void, std::string> GitMountCache::flush_to_disk() {
  // With nothing changed since the last write this succeeds without touching the file.
  if (!dirty_) return {};
  std::string text;
  for (const auto& [k, row] : files_) {
    text += write_file_row(row);
    text.push_back('\n');
  }
  for (const auto& [k, d] : dirs_) {
    text += write_listing(d);
    text.push_back('\n');
  }
  // An empty cache still replaces the old file; load_file() skips the blank line.
  if (text.empty()) text = "\n";
  // Through a temporary file and a rename: a reader never sees a torn file.
  auto ok = qy::fs::write_atomic(cache_path_, text, {.durable = false});
  // Set after a failure too, so that after_touch() waits another 31 seconds instead of trying
  // again on every access.
  last_flush_ = mono_now();
  if (!ok) {
    std::fprintf(stderr, "[git_mount] Failed to write cache: %s\n", ok.error().c_str());
    // Stays dirty: the next flush tries again instead of reporting success.
    return std::unexpected(ok.error());
  }
  std::fprintf(stderr, "[git_mount] Flushed %zu file entries, %zu dir listings to disk\n", files_.size(), dirs_.size());
  dirty_ = false;
  return {};
}

nlohmann::json GitMountCache::stats() const {
  std::uint64_t accesses = 0, size = 0;
  for (const auto& [k, r] : files_) accesses += r.access_count, size += r.size;
  nlohmann::json j = nlohmann::json::object();
  j["cached_dirs"] = dirs_.size();
  j["cached_files"] = files_.size();
  j["mounts"] = mounts_.size();
  j["total_accesses"] = accesses;
  j["total_cached_size"] = size;
  return j;
}

// The pointer leads into files_ and is good only until that row is erased, so use it while the
// cache access is held.
const GitFileEntry* GitMountCache::get_file_entry(std::string_view mount_id, std::string_view rel_path) const {
  auto it = files_.find(row_key(mount_id, strip_trailing_slashes(rel_path)));
  return it == files_.end() ? nullptr : &it->second;
}

// Runs after each new listing and each recorded read. It may evict rows, so row pointers taken
// before the call must not be used after it.
void GitMountCache::after_touch() {
  dirty_ = true;
  evict_lru();
  // A failed write has already been reported and leaves dirty_ set, so the result can be dropped
  // here.
  if (dirty_ && mono_now() - last_flush_ >= 31) (void)flush_to_disk();
}

std::optional<std::string> GitMountCache::contained(const GitMountInfo& m, std::string_view rel) const {
  rel = strip_leading_slashes(rel);
  // "" and "/" both mean the mount's root itself.
  if (rel.empty()) return m.root;
  auto p = qy::fs::join_contained_real(m.root, rel);
  if (!p) return std::nullopt;
  return p->native();
}

// ---- warm-up --------------------------------------------------------------------

namespace {

// Names passed over at any depth of the walk: repository data, build output, dependencies and
// caches.
constexpr std::string_view kWalkSkip[] = {".git",   ".hg",       ".svn",        "node_modules", "target", "build",
                                          "dist",   "result",    "venv",        ".venv",        ".tox",   "__pycache__",
                                          ".direnv", ".next",    ".cache",      "elm-stuff",    ".stack-work"};

bool walk_skipped(std::string_view name) {
  return std::find(std::begin(kWalkSkip), std::end(kWalkSkip), name) != std::end(kWalkSkip);
}

}  // namespace

// Walks each mount and stores a row per regular file, returning how many files were stored and
// directories seen, the roots included. It works on this cache directly and can take long, which
// is why warm_with() calls it on a private one.
std::pair<std::uint64_t, std::uint64_t> GitMountCache::index_all(std::uint64_t max) {
  std::uint64_t nfiles = 0, ndirs = 0;
  std::vector<GitMountInfo> mounts;
  for (const auto& [id, m] : mounts_) mounts.push_back(m);
  for (const auto& m : mounts) {
    const fs::path root(m.root);
    ++ndirs;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      // An error while moving on ends the walk of this mount; the next one is still walked.
      if (ec) break;
      const fs::directory_entry& de = *it;
      const std::string name = de.path().filename().native();
      std::error_code sec;
      // Looks at the entry itself, so a symbolic link is neither a directory nor a regular file
      // and is left out.
      const fs::file_status st = de.symlink_status(sec);
      if (sec) continue;
      if (walk_skipped(name)) {
        // Has to happen before the iterator moves on, or it would go down into the directory.
        if (fs::is_directory(st)) it.disable_recursion_pending();
        continue;
      }
      if (fs::is_directory(st)) {
        ++ndirs;
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      // The bound is on the whole cache, rows loaded from disk included, and reaching it ends the
      // walk for the remaining mounts as well.
      if (files_.size() >= max) return {nfiles, ndirs};
      fs::path rel = de.path().lexically_relative(root);
      if (rel.empty() || rel.native().starts_with("..")) continue;
      struct stat ls {};
      if (::lstat(de.path().c_str(), &ls) != 0) continue;
      GitFileEntry e;
      e.path = display(de.path());
      e.repo_root = m.root;
      e.rel_path = display(rel);
      e.name = qy::text::is_valid_utf8(name) ? name : "";
      std::string ext = extension_of(name);
      // Lower-cased so that text_ext() knows "README.MD" by "md".
      e.ext = qy::text::is_valid_utf8(ext) ? qy::text::ascii_lower(ext) : "";
      e.size = static_cast<std::uint64_t>(ls.st_size);
      e.head_commit = m.head_commit;
      e.branch = m.branch;
      e.mtime = ls.st_mtime > 0 ? static_cast<std::uint64_t>(ls.st_mtime) : 0;
      e.mount_id = m.id;
      std::string key = row_key(e.mount_id, e.rel_path);
      store(std::move(key), std::move(e));
      ++nfiles;
    }
  }
  return {nfiles, ndirs};
}

// Takes over what a private walk found. Where both caches have a row, the one already here stays,
// with its access count and time.
void GitMountCache::merge_from(GitMountCache&& other) {
  for (auto& [key, row] : other.files_) {
    auto m = mounts_.find(row.mount_id);
    if (m == mounts_.end() || m->second.root != row.repo_root) continue;  // unmounted meanwhile
    files_.try_emplace(key, std::move(row));
  }
  // The rows went in without store(), so the version is moved by hand; their lower-cased names
  // came along with them.
  ++rows_version_;
  for (auto& [key, d] : other.dirs_) {
    if (!mounts_.contains(d.mount_id)) continue;
    dirs_.try_emplace(key, std::move(d));
  }
  dirty_ = true;
}

namespace {

// A save that re-mounted meanwhile wins: its own warm-up fills the cache,
// and this walk of the older mounts is not merged.
std::pair<std::uint64_t, std::uint64_t> warm_with(std::uint64_t max, const std::vector<std::string>* roots) {
  // The lock is let go at the end of this statement, so listings and searches go on during the
  // walk.
  const std::uint64_t gen = get_cache()->generation();
  GitMountCache own = roots ? GitMountCache::make_with_roots(*roots) : GitMountCache::make();
  auto counts = own.index_all(max);
  // Kept to the end of the function, so the mounts cannot change between the comparison and the
  // merge.
  auto access = get_cache();
  // If the walk began at generation 4 and a save made it 5, the rows are dropped; the counts are
  // still returned.
  if (access->generation() == gen) access->merge_from(std::move(own));
  return counts;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> warm_index(std::uint64_t max) { return warm_with(max, nullptr); }

std::pair<std::uint64_t, std::uint64_t> warm_index(std::uint64_t max, const std::vector<std::string>& roots) {
  return warm_with(max, &roots);
}

// ---- listing and reading ------------------------------------------------------------

std::vector<DirEntry> GitMountCache::list_dir(std::string_view mount_id, std::string_view rel_path) {
  const std::string stripped(strip_trailing_slashes(rel_path));
  const std::string key = row_key(mount_id, stripped);
  const std::uint64_t now = wall_now();
  // A listing serves for 59 seconds: one read at 100 is used up to 159 and read again at 160. The
  // first comparison keeps the unsigned subtraction from wrapping when the clock was set back.
  if (auto it = dirs_.find(key); it != dirs_.end() && it->second.cached_at <= now && now - it->second.cached_at <= 59)
    return it->second.entries;
  auto m = mounts_.find(std::string(mount_id));
  if (m == mounts_.end()) return {};
  if (has_dotdot(rel_path)) return {};
  std::vector<DirEntry> entries;
  // With no directory to read the result is empty, and that empty listing is cached like any
  // other.
  const std::optional<std::string> dir = contained(m->second, rel_path);
  const std::string root = m->second.root;
  const std::string real_root = real_path(root).value_or(root);
  std::error_code ec;
  if (dir) {
    fs::directory_iterator it(*dir, ec), end;
    const std::string rel_dir(strip_trailing_slashes(strip_leading_slashes(rel_path)));
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& de = *it;
      const std::string raw = de.path().filename().native();
      std::string name = qy::text::utf8_lossy(raw);
      if (name.starts_with('.') || name == "build" || name == "node_modules" || name == "target") continue;
      DirEntry d;
      d.name = name;
      d.rel_path = display(rel_dir.empty() ? fs::path(raw) : fs::path(rel_dir) / raw);
      std::error_code sec;
      bool inside = true;
      if (de.is_symlink(sec)) {
        auto target = real_path(de.path().native());
        // A link that is broken or leads out of the mount is still listed, but as a plain entry of
        // size 0, so nothing about its target is shown.
        inside = target && under(*target, real_root);
      }
      struct stat st {};
      const bool stat_ok = inside && ::stat(de.path().c_str(), &st) == 0;
      d.is_dir = stat_ok && S_ISDIR(st.st_mode);
      if (d.is_dir) {
        // Any directory with a .git entry of its own counts, whether that is a file or a
        // directory.
        d.is_submodule = exists_nofollow((de.path() / ".git").native());
      } else {
        d.size = stat_ok ? static_cast<std::uint64_t>(st.st_size) : 0;
        std::string ext = extension_of(raw);
        d.ext = qy::text::is_valid_utf8(ext) ? ext : "";
      }
      entries.push_back(std::move(d));
    }
  }
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move here is only a cast: to_lower() has read the name before the entry is moved into the
  // pair. Lowering once per entry saves doing it in every comparison.
  for (auto& e : entries) keyed.emplace_back(qy::text::to_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Directories first, then by lower-cased name: directories "B" and "A2" and a file "a" come
    // out as A2, B, a.
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [k, e] : keyed) entries.push_back(std::move(e));
  dirs_[key] = DirCacheEntry{std::string(mount_id), stripped, entries, now};
  // May evict the listing just stored; entries is a separate copy, so the return value is not
  // affected.
  after_touch();
  return entries;
}

std::optional<std::string> GitMountCache::read_file(std::string_view mount_id, std::string_view rel_path) {
  auto real = locate_file(mount_id, rel_path);
  if (!real) return std::nullopt;
  auto text = read_text_file(*real);
  // Recorded only after the text was read, so a missing or binary file leaves no trace in the
  // access counts.
  if (text) note_access(mount_id, rel_path, *real);
  return text;
}

// Turns a mount and a relative path into the real path of a regular file inside that mount, or
// nothing. Changes no counts; callers that go on to read the file use note_access().
std::optional<std::string> GitMountCache::locate_file(std::string_view mount_id, std::string_view rel_path) const {
  auto m = mounts_.find(std::string(mount_id));
  if (m == mounts_.end()) return std::nullopt;
  // Any ".." component is refused, even one that would stay inside the mount.
  if (has_dotdot(rel_path)) return std::nullopt;
  const std::string_view rel = strip_leading_slashes(rel_path);
  if (rel.empty()) return std::nullopt;
  auto real = contained(m->second, rel);
  if (!real) return std::nullopt;
  struct stat file {};
  if (::stat(real->c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  return real;
}

// Counts a read of the file, adding a row if the index has none yet. real is the resolved path
// from locate_file(); the row itself records the path as seen through the mount.
void GitMountCache::note_access(std::string_view mount_id, std::string_view rel_path, const std::string& real) {
  auto m = mounts_.find(std::string(mount_id));
  if (m == mounts_.end()) return;
  const std::string_view rel = strip_leading_slashes(rel_path);
  const std::string key = row_key(mount_id, strip_trailing_slashes(rel_path));
  const std::uint64_t now = wall_now();
  if (auto it = files_.find(key); it != files_.end()) {
    // A known row gets just its access time and count changed; its size and mtime stay as indexed.
    it->second.last_accessed = now;
    it->second.access_count += 1;
  } else {
    const fs::path lexical = fs::path(m->second.root) / std::string(rel);
    GitFileEntry e;
    e.path = display(lexical);
    e.repo_root = m->second.root;
    e.rel_path = std::string(rel);
    std::string last = lexical.filename().native();
    e.name = last.empty() || !qy::text::is_valid_utf8(last) ? "file" : last;
    std::string ext = extension_of(last);
    e.ext = qy::text::is_valid_utf8(ext) ? ext : "";
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0) {
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    }
    // Climbs from the file's directory to the nearest one with a .git entry, so a file in a nested
    // repository gets that repository's commit and branch. A .git that is a file ends the climb
    // too, with both left empty.
    for (fs::path d = lexical.parent_path();; d = d.parent_path()) {
      if (exists_nofollow((d / ".git").native())) {
        e.head_commit = git_head_commit(d.native());
        e.branch = git_branch(d.native());
        break;
      }
      // The parent of "/" is "/" itself, which ends the loop when no .git is found.
      if (d == d.parent_path() || d.empty()) break;
    }
    e.mount_id = std::string(mount_id);
    e.last_accessed = now;
    e.access_count = 1;
    store(key, std::move(e));
  }
  after_touch();
}

// ---- search ------------------------------------------------------------------------

std::vector<const GitFileEntry*> GitMountCache::search_names_indexed(std::string_view query, std::size_t limit) const {
  if (limit == 0) return {};
  const std::string q = qy::text::to_lower(query);
  struct Match {
    // 0 when the file name contains the query, 1 when just the rest of the path does.
    int rank;
    const GitFileEntry* row;
  };
  std::vector<Match> matches;
  // Scanned from one packed buffer instead of the rows themselves.
  if (names_.version != rows_version_) {
    // Rebuilt inside a const method, so even a search needs the cache's lock.
    names_.text.clear();
    names_.items.clear();
    names_.items.reserve(files_.size());
    for (const auto& [k, r] : files_) {
      NameIndex::Item it{};
      // An offset, since the buffer may move while it grows. At 32 bits, the lower-cased names and
      // paths together must stay below 4 GiB.
      it.name_off = static_cast<std::uint32_t>(names_.text.size());
      it.name_len = static_cast<std::uint32_t>(r.lower_name.size());
      names_.text += r.lower_name;
      it.rel_off = static_cast<std::uint32_t>(names_.text.size());
      it.rel_len = static_cast<std::uint32_t>(r.lower_rel.size());
      names_.text += r.lower_rel;
      // Adding rows to an unordered_map leaves this pointer valid; erasing the row does not, so
      // every erase must move rows_version_.
      it.row = &r;
      names_.items.push_back(it);
    }
    names_.version = rows_version_;
  }
  const std::string_view all = names_.text;
  for (const auto& it : names_.items) {
    // An empty query matches every row by name, which turns the search into a listing by path
    // length.
    if (q.empty() || all.substr(it.name_off, it.name_len).find(q) != std::string_view::npos) matches.push_back({0, it.row});
    else if (all.substr(it.rel_off, it.rel_len).find(q) != std::string_view::npos) matches.push_back({1, it.row});
  }
  // For "main" the order is "main.c", then "src/main.c" because its path is longer, then
  // "main/x.c" because only its directory matches.
  auto less = [](const Match& a, const Match& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.row->rel_path.size() != b.row->rel_path.size()) return a.row->rel_path.size() < b.row->rel_path.size();
    return a.row->rel_path < b.row->rel_path;
  };
  const std::size_t n = std::min(limit, matches.size());
  // Puts just the first n in order; the rest are not returned and need no sorting.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(n), matches.end(), less);
  std::vector<const GitFileEntry*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(matches[i].row);
  return out;
}

namespace {

constexpr std::string_view kTextExts[] = {
    "rs",   "py",  "js",   "jsx",  "ts",   "tsx", "go",  "java",  "c",     "h",       "cpp",  "hpp",  "cc",   "md",
    "txt",  "org", "rst",  "toml", "yaml", "yml", "json", "jsonl", "nix",  "sh",      "html", "css",  "xml",  "rb",
    "hs",   "lean", "zig", "nim",  "el",   "lisp", "edn", "sql",   "patch", "diff",   "service", "conf", "cfg"};
// 2 MiB; larger files are found by name only.
constexpr std::uint64_t kMaxContentFile = 2'097'152;

bool text_ext(std::string_view e) { return std::find(std::begin(kTextExts), std::end(kTextExts), e) != std::end(kTextExts); }

// Offsets of the lowered text carried back to whole characters of the text
// as read, so the excerpt is always valid UTF-8.
std::string excerpt_of(const std::string& text, std::string_view query) {
  std::vector<std::size_t> starts;  // per character: where its lower form begins
  const std::string lowered = qy::text::to_lower_mapped(text, starts);
  const std::string q = qy::text::to_lower(query);
  const std::size_t p = lowered.find(q);
  // The terms of a query may match apart from each other while the query as a whole does not
  // occur; the hit then stands with an empty excerpt.
  if (q.empty() || p == std::string::npos) return "";
  // Up to 60 bytes of the lowered text on either side: a 5-byte match at 100 gives the window from
  // 40 to 165.
  const std::size_t ws = p < 60 ? 0 : p - 60;
  const std::size_t we = std::min(lowered.size(), p + q.size() + 60);
  // Lower-casing can change how many bytes a character takes, so offsets are carried over by
  // character number, not by byte.
  std::vector<std::size_t> orig;  // byte offset of each character of text
  for (std::size_t pos = 0; pos < text.size();) {
    orig.push_back(pos);
    qy::text::next_code_point(text, pos);
  }
  orig.push_back(text.size());
  // starts has one entry per character plus the end.
  std::size_t cs = 0;
  while (cs + 1 < starts.size() && starts[cs + 1] <= ws) ++cs;
  // cs is the character the window starts in; ce moves on to the first one that begins at or after
  // its end, so a character cut by either edge is kept whole.
  std::size_t ce = cs;
  while (ce < starts.size() - 1 && starts[ce] < we) ++ce;
  const std::size_t bs = orig[std::min(cs, orig.size() - 1)];
  const std::size_t be = orig[std::min(ce, orig.size() - 1)];
  std::string out;
  if (bs > 0) out += "...";
  out.append(text, bs, be - bs);
  if (be < text.size()) out += "...";
  return out;
}

}  // namespace

// Reads candidate files until the limit, the file budget or the byte budget is reached. truncated
// is set when a budget, not the limit, stops it. The hits point at rows, so use them while the
// cache access is held.
ContentHits GitMountCache::search_content_bounded(std::string_view query, std::size_t limit, search_core::MatchMode mode,
                                                  std::uint64_t file_budget, std::uint64_t byte_budget,
                                                  const std::unordered_set<std::string>& exclude) const {
  ContentHits out;
  const std::vector<std::string> terms = search_core::query_terms(query);
  if (terms.empty() || limit == 0) return out;
  std::vector<const GitFileEntry*> cands;
  for (const auto& [k, r] : files_) {
    if (r.size > kMaxContentFile || !text_ext(r.ext)) continue;
    // exclude holds keys made by row_key().
    if (exclude.contains(row_key(r.mount_id, r.rel_path))) continue;
    cands.push_back(&r);
  }
  // Smallest first, so the byte budget covers as many files as it can; the path settles ties,
  // keeping the order the same from run to run.
  std::sort(cands.begin(), cands.end(), [](const GitFileEntry* a, const GitFileEntry* b) {
    if (a->size != b->size) return a->size < b->size;
    return a->rel_path < b->rel_path;
  });
  std::unordered_map<std::string, std::string> real_roots;
  std::uint64_t tried = 0, bytes = 0;
  for (const GitFileEntry* r : cands) {
    if (bytes >= byte_budget) {
      // If the hits are complete at the same moment as the budget is spent, nothing is reported as
      // cut short.
      out.truncated = out.hits.size() < limit;
      return out;
    }
    if (out.hits.size() >= limit) return out;
    if (tried >= file_budget) {
      out.truncated = true;
      return out;
    }
    // Counted before the checks below, so files that are gone or unreadable also use up the file
    // budget.
    ++tried;
    auto [rit, fresh] = real_roots.try_emplace(r->repo_root);
    // Each root is resolved once per search; one that cannot be resolved is kept as "" and its
    // rows are skipped.
    if (fresh) rit->second = real_path(r->repo_root).value_or("");
    auto real = real_path(r->path);
    // The index may be older than the disk: a path that has since become a link out of its root is
    // not read.
    if (!real || rit->second.empty() || !under(*real, rit->second)) continue;
    // A file larger than the budget left is never read: it spends the rest
    // of the budget, so the search ends as if it had been read.
    const std::uint64_t left = byte_budget - bytes;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_size) > left) {
      bytes = byte_budget;
      continue;
    }
    // The cap applies during reading too, so a file that grows after the stat cannot overspend the
    // budget.
    auto text = read_text_file(*real, std::min(kMaxContentFile, left));
    if (!text) continue;
    if (search_core::terms_match(qy::text::ascii_lower(*text), terms, mode))
      out.hits.push_back({r, excerpt_of(*text, query)});
    bytes += text->size();
  }
  return out;
}

// ---- process-wide access ----------------------------------------------------------

CacheAccess get_cache() {
  // Builds the cache on first use with the lock held, so other callers wait until the saved file
  // is loaded. The lock moves into the returned access; asking again on the same thread while one
  // is alive would deadlock, as the mutex is not recursive.
  Global& g = global();
  std::unique_lock lock(g.mu);
  if (!g.cache) g.cache = std::make_unique<GitMountCache>(GitMountCache::make());
  return CacheAccess(std::move(lock), g.cache.get());
}

void reset_for_tests() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  // The next get_cache() builds a new one from the environment, the saved configuration and the
  // cache file; unflushed changes are lost.
  g.cache.reset();
}

void set_clocks_for_tests(std::function<std::uint64_t()> wall, std::function<std::uint64_t()> mono) {
  // Passing empty functions brings the real clocks back.
  std::lock_guard l(clock_mu());
  wall_hook() = std::move(wall);
  mono_hook() = std::move(mono);
}

}  // namespace quillory::git_mount
