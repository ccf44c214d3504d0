#include "server/tiles/tile_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace quillory::tile_host {
namespace {

namespace fs = std::filesystem;
namespace mt = quillory::tile_mount;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::tile_host"};
  return log;
}

std::uint64_t nanos(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::unexpected<Refusal> refuse(std::uint16_t status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

// Writes all bytes to a fresh or truncated file and flushes them to disk.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(qy::text::last_os_error());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = qy::text::last_os_error();
      ::close(fd);
      return std::unexpected(e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    std::string e = qy::text::last_os_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (::close(fd) != 0) return std::unexpected(qy::text::last_os_error());
  return {};
}

}  // namespace

Fingerprint fingerprint_in(const std::vector<std::string>& dirs) {
  Fingerprint fp;
  for (const auto& d : dirs) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) fp.dirs.push_back({d, true, nanos(st.st_mtim)});
    else fp.dirs.push_back({d, false, 0});
    std::error_code ec;
    fs::directory_iterator it(d, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension() != ".json") continue;
      struct stat fst{};
      if (::lstat(p.c_str(), &fst) != 0) continue;
      fp.files.push_back({qy::text::utf8_lossy(p.string()), static_cast<std::uint64_t>(fst.st_size),
                          nanos(fst.st_mtim)});
    }
  }
  std::sort(fp.files.begin(), fp.files.end());
  return fp;
}

TileHost::TileHost(mt::DiscoverHooks hooks, std::function<Clock::time_point()> clock)
    : hooks_(std::move(hooks)), clock_(std::move(clock)) {
  auto dirs = mt::mount_dirs();
  table_ = mt::MountTable::discover_in(dirs, hooks_);
  fingerprint_ = fingerprint_in(dirs);
  last_check_ = now();
}

Table TileHost::get() {
  std::lock_guard lock(mu_);
  auto t = now();
  if (t - last_check_ < kCheckInterval) return table_;
  last_check_ = t;
  auto dirs = mt::mount_dirs();
  auto fp = fingerprint_in(dirs);
  if (fp == fingerprint_) return table_;
  fingerprint_ = std::move(fp);
  return rebuild_locked(dirs);
}

Table TileHost::reload() {
  std::lock_guard lock(mu_);
  auto dirs = mt::mount_dirs();
  last_check_ = now();
  fingerprint_ = fingerprint_in(dirs);
  return rebuild_locked(dirs);
}

Table TileHost::rebuild_locked(const std::vector<std::string>& dirs) {
  auto fresh = mt::MountTable::discover_in(dirs, hooks_);
  // Shared objects that are still valid stay loaded across the rebuild.
  mt::MountTable::adopt_libraries(*fresh, *table_);
  table_ = fresh;
  ++reloads_;
  logger().info("tile table reloaded: {} mounts, {} errors", fresh->mounts.size(),
                fresh->errors.size());
  return table_;
}

std::expected<Published, Refusal> TileHost::publish(const mt::MountDoc& doc) {
  if (doc.protocol != mt::kProtocol)
    return refuse(400, fmt::format("protocol '{}' is not {}", doc.protocol, mt::kProtocol));
  if (!mt::valid_name(doc.name))
    return refuse(400, fmt::format("'{}' is not one URL segment: lowercase, [a-z0-9._-], starting "
                                   "with a letter or digit",
                                   doc.name));
  if (hooks_.validate_hydration) {
    auto problems = hooks_.validate_hydration(doc.hydration);
    if (!problems.empty()) {
      std::string joined;
      for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
      return refuse(400, "hydration: " + joined);
    }
  }
  fs::path dir = mt::publish_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return refuse(500, fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  fs::path document = dir / (doc.name + ".json");
  // The "tmp" extension keeps the file out of discovery and the fingerprint.
  fs::path temp = dir / fmt::format(".{}.json.{}.tmp", doc.name, ::getpid());
  std::string bytes = mt::write_mount_doc_pretty(doc) + "\n";
  {
    std::lock_guard lock(publish_mu_);  // one temporary file per name and process
    if (auto w = write_file(temp, bytes); !w)
      return refuse(500, fmt::format("cannot write {}: {}", temp.string(), w.error()));
    if (::rename(temp.c_str(), document.c_str()) != 0) {
      std::string e = qy::text::last_os_error();
      ::unlink(temp.c_str());
      return refuse(500, fmt::format("cannot install {}: {}", document.string(), e));
    }
  }
  auto table = reload();
  const mt::Mount* m = table->find(doc.name);
  if (!m) return refuse(500, fmt::format("{} was written but did not load", document.string()));
  return Published{document, m->cid, fmt::format("{}/tile/{}/", mt::base_path(), doc.name), m->error};
}

std::expected<fs::path, Refusal> TileHost::unpublish(std::string_view name) {
  fs::path dir = mt::publish_dir();
  fs::path document = dir / (std::string(name) + ".json");
  bool names_file = name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  std::error_code ec;
  if (names_file && fs::is_regular_file(document, ec)) {
    {
      std::lock_guard lock(publish_mu_);
      if (::unlink(document.c_str()) != 0)
        return refuse(500, fmt::format("cannot remove {}: {}", document.string(),
                                       qy::text::last_os_error()));
    }
    reload();
    return document;
  }
  return refuse(404, fmt::format("nothing published as '{}' in {} (documents elsewhere in the "
                                 "mount list are not ours to remove)",
                                 name, dir.string()));
}

}  // namespace quillory::tile_host
