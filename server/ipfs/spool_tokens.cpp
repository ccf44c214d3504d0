#include "server/ipfs/spool_tokens.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace quillory::ipfs {

namespace {

constexpr std::size_t kTokenSize = 12;
constexpr std::size_t kMaxViews = 4;
constexpr auto kRetryInit = std::chrono::seconds(10);

// Changes of the directory's entries; the self events mean the watched
// directory is gone or moved and the view must be made again.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kViewGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

bool is_base32_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// Only these pieces are indexed: a CID token is always of this shape.
bool token_shaped(std::string_view piece) {
  return piece.size() == kTokenSize && std::all_of(piece.begin(), piece.end(), is_base32_char);
}

bool excluded_extension(std::string_view ext) {
  return ext == "cid" || ext == "meta" || ext == "tarquel" || ext == "jsonl";
}

// "{cid}.cid": another name for a paste, kept apart from the token index.
bool alias_name(std::string_view raw) {
  auto dot = raw.find('.');
  return dot != std::string_view::npos && raw.substr(dot + 1) == "cid";
}

// The stem of a raw file name, absent for the left-out extensions.
std::optional<std::string> stem_of(std::string_view raw) {
  std::string name = qy::text::utf8_lossy(raw);
  auto dot = name.find('.');
  if (dot != std::string::npos && excluded_extension(std::string_view(name).substr(dot + 1)))
    return std::nullopt;
  name.resize(std::min(dot, name.size()));
  return name;
}

template <typename F>
void for_each_piece(std::string_view stem, F&& f) {
  while (true) {
    auto us = stem.find('_');
    f(stem.substr(0, us));
    if (us == std::string_view::npos) break;
    stem.remove_prefix(us + 1);
  }
}

bool has_piece(std::string_view stem, std::string_view token) {
  bool found = false;
  for_each_piece(stem, [&](std::string_view p) { found = found || p == token; });
  return found;
}

// Filesystems whose every change goes through this kernel, so that its
// notices tell the whole story; anything else is listed each time.
bool notices_are_complete(int dirfd) {
  struct statfs fs{};
  if (::fstatfs(dirfd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DirId&) const = default;
};

// The part of the directory's status that decides whether it can be read.
struct Access {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Access&) const = default;
};

Access access_of(const struct stat& st) { return {st.st_mode, st.st_uid, st.st_gid}; }

struct View {
  DirId id;
  Access access;
  int dirfd = -1;
  int wd = -1;
  bool gone = false;
  std::uint64_t used = 0;
  // token -> (stem, raw name), ordered so the first regular file wins.
  std::map<std::string, std::set<std::pair<std::string, std::string>>, std::less<>> by_token;
  std::set<std::string, std::less<>> aliases;  // raw names of the "{cid}.cid" entries

  ~View() {
    if (dirfd >= 0) ::close(dirfd);
  }

  // Brings the entry for one raw name in line with the directory: a name
  // only created or removed since the last drain is as its last notice
  // says (the kernel queues a notice before the change returns, so a later
  // change has a notice of its own still to come); one that was moved, which
  // an exchange of two names reports as a move away, is looked up.
  void settle(const std::string& raw, bool present, bool moved) {
    if (moved) {
      struct stat st{};
      present = ::fstatat(dirfd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                (errno != ENOENT && errno != ENOTDIR);
    }
    if (alias_name(raw)) {
      if (present) aliases.insert(raw);
      else aliases.erase(raw);
    }
    auto stem = stem_of(raw);
    if (!stem) return;
    for_each_piece(*stem, [&](std::string_view piece) {
      if (!token_shaped(piece)) return;
      if (present) {
        by_token[std::string(piece)].emplace(*stem, raw);
      } else if (auto it = by_token.find(piece); it != by_token.end()) {
        it->second.erase({*stem, raw});
        if (it->second.empty()) by_token.erase(it);
      }
    });
  }

  void add(const std::string& raw) {
    if (alias_name(raw)) aliases.insert(raw);
    auto stem = stem_of(raw);
    if (!stem) return;
    for_each_piece(*stem, [&](std::string_view piece) {
      if (token_shaped(piece)) by_token[std::string(piece)].emplace(*stem, raw);
    });
  }

  // False when the directory could not be read through.
  bool fill() {
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return false;
    }
    bool ok = true;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        ok = errno == 0;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      add(std::string(name));
    }
    ::closedir(dir);
    return ok;
  }

  std::optional<std::string> lookup(std::string_view token) const {
    auto it = by_token.find(token);
    if (it == by_token.end()) return std::nullopt;
    for (const auto& [stem, raw] : it->second) {
      struct stat st{};
      if (::fstatat(dirfd, raw.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return stem;
    }
    return std::nullopt;
  }
};

class Views {
 public:
  // Absent when no view can be had: the caller lists instead. `alias`,
  // when given, is set to whether the view holds an entry of that name.
  std::optional<std::optional<std::string>> answer(const std::filesystem::path& spool,
                                                   std::string_view token, std::string_view alias_raw = {},
                                                   bool* alias = nullptr) {
    // Looked up before the lock, which every new paste's check takes: a
    // directory replaced meanwhile is caught by its notice or by make().
    struct stat st{};
    if (::stat(spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::optional<std::string>{};
    std::lock_guard lock(mutex_);
    if (!notices()) return std::nullopt;
    drain();
    DirId id{st.st_dev, st.st_ino};
    auto it = views_.find(id);
    if (it != views_.end() && (it->second->gone || it->second->access != access_of(st))) {
      drop(it);
      it = views_.end();
    }
    if (it == views_.end()) {
      auto made = make(spool, id);
      if (!made) return std::nullopt;
      it = views_.emplace(id, std::move(made)).first;
      trim(id);
    }
    it->second->used = ++clock_;
    if (alias) *alias = it->second->aliases.contains(alias_raw);
    return it->second->lookup(token);
  }

  void forget() {
    std::lock_guard lock(mutex_);
    while (!views_.empty()) drop(views_.begin());
  }

 private:
  bool notices() {
    if (inotify_ >= 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (failed_at_ && now - *failed_at_ < kRetryInit) return false;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
      failed_at_ = now;
      return false;
    }
    failed_at_.reset();
    return true;
  }

  // Applies every queued notice; never waits.
  void drain() {
    char* buf = buf_;
    struct Seen {
      bool present = false;  // as the last notice left it
      bool moved = false;
    };
    std::map<View*, std::map<std::string, Seen>> touched;
    while (true) {
      ssize_t n = ::read(inotify_, buf, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EAGAIN: nothing more. Any other failure: trust no view.
        if (n == 0 || errno != EAGAIN) mark_all_gone();
        break;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          mark_all_gone();
          continue;
        }
        auto w = by_wd_.find(ev->wd);
        if (w == by_wd_.end()) continue;  // a view dropped already
        View* v = w->second;
        if (ev->mask & kViewGone) {
          v->gone = true;
        } else if (ev->len > 0 && !v->gone) {
          // NUL-padded: the name ends at the first NUL.
          Seen& seen = touched[v][std::string(ev->name)];
          seen.present = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
          seen.moved = seen.moved || (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0;
        }
      }
    }
    for (auto& [v, names] : touched)
      if (!v->gone)
        for (const auto& [name, seen] : names) v->settle(name, seen.present, seen.moved);
  }

  void mark_all_gone() {
    for (auto& [id, v] : views_) v->gone = true;
  }

  std::unique_ptr<View> make(const std::filesystem::path& spool, DirId id) {
    auto v = std::make_unique<View>();
    v->dirfd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (v->dirfd < 0) return nullptr;
    struct stat st{};
    if (::fstat(v->dirfd, &st) != 0 || DirId{st.st_dev, st.st_ino} != id) return nullptr;
    if (!notices_are_complete(v->dirfd)) return nullptr;
    v->id = id;
    v->access = access_of(st);
    // Watch the very directory opened, not whatever the path names by now.
    std::string self = fmt::format("/proc/self/fd/{}", v->dirfd);
    v->wd = ::inotify_add_watch(inotify_, self.c_str(), kWatchMask);
    if (v->wd < 0 && errno == ENOENT) {
      // No /proc: watch by path, and keep it only if the path still names it.
      v->wd = ::inotify_add_watch(inotify_, spool.c_str(), kWatchMask);
      struct stat now{};
      if (v->wd >= 0 && (::stat(spool.c_str(), &now) != 0 || DirId{now.st_dev, now.st_ino} != id)) {
        if (!by_wd_.contains(v->wd)) ::inotify_rm_watch(inotify_, v->wd);
        return nullptr;
      }
    }
    if (v->wd < 0) return nullptr;
    if (by_wd_.contains(v->wd)) {
      // Another view holds this watch: never share one, list instead.
      return nullptr;
    }
    // Watch first, list second: whatever changes during the listing is
    // settled from its notice at the next drain.
    if (!v->fill()) {
      ::inotify_rm_watch(inotify_, v->wd);
      return nullptr;
    }
    by_wd_[v->wd] = v.get();
    return v;
  }

  void drop(std::map<DirId, std::unique_ptr<View>>::iterator it) {
    View* v = it->second.get();
    if (v->wd >= 0) {
      by_wd_.erase(v->wd);
      ::inotify_rm_watch(inotify_, v->wd);  // fails harmlessly when the kernel dropped it
    }
    views_.erase(it);
  }

  void trim(DirId keep) {
    while (views_.size() > kMaxViews) {
      auto oldest = views_.end();
      for (auto it = views_.begin(); it != views_.end(); ++it)
        if (it->first != keep && (oldest == views_.end() || it->second->used < oldest->second->used))
          oldest = it;
      if (oldest == views_.end()) break;
      drop(oldest);
    }
  }

  std::mutex mutex_;
  int inotify_ = -1;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  std::map<DirId, std::unique_ptr<View>> views_;
  std::map<int, View*> by_wd_;
  std::uint64_t clock_ = 0;
  alignas(inotify_event) char buf_[65536];
};

Views& views() {
  static Views* v = new Views;  // never destroyed: callers may run during exit
  return *v;
}

}  // namespace

std::optional<std::string> listed_stem_with_token(const std::filesystem::path& spool,
                                                  std::string_view token) {
  std::error_code ec;
  std::filesystem::directory_iterator it(spool, ec), end;
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    auto stem = stem_of(it->path().filename().string());
    if (!stem || !has_piece(*stem, token)) continue;
    if (!best || *stem < *best) best = std::move(*stem);
  }
  return best;
}

std::optional<std::string> smallest_stem_with_token(const std::filesystem::path& spool,
                                                    std::string_view token) {
  if (token_shaped(token))
    if (auto known = views().answer(spool, token)) return *known;
  return listed_stem_with_token(spool, token);
}

StemAndAlias stem_with_token_and_alias(const std::filesystem::path& spool, std::string_view token,
                                       std::string_view alias) {
  StemAndAlias out;
  if (token_shaped(token)) {
    const bool ask = alias_name(alias) && alias.find('/') == std::string_view::npos;
    bool has = true;
    if (auto known = views().answer(spool, token, alias, ask ? &has : nullptr)) {
      out.stem = std::move(*known);
      out.alias_may_exist = has;
      return out;
    }
  }
  out.stem = listed_stem_with_token(spool, token);
  return out;
}

void forget_spool_token_views() { views().forget(); }

}  // namespace quillory::ipfs
