/*
 * Every operation reports failure as an Error that names the path involved. create makes the
 * directories that load, store and link_key then work in. store hashes the bytes, fills a
 * temporary in the root and hard-links it into "blobs"; link_key adds a second name to such a
 * file, and load reads by either name. Calls share no memory but one atomic counter, so writers
 * that race for a name are settled by the file system.
 */
#include "tools/hoardel/cache.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace hoardel {

namespace {

using qy::text::os_error_text;

// A failed stat for whatever reason counts as absent, and a directory counts as present.
bool has_metadata(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Tells apart the temporaries of threads that share a pid.
std::atomic<std::uint64_t> temp_counter{0};

// A fresh O_EXCL|O_NOFOLLOW temporary in the root (never in "blobs", which
// holds only blobs); -1 with errno on failure.
int open_temporary(const std::filesystem::path& root, std::filesystem::path& out) {
  std::uint64_t salt = 0;
  // The clock will do as a fallback: O_EXCL below still decides whether a name is free.
  if (getentropy(&salt, sizeof salt) != 0) salt = static_cast<std::uint64_t>(::time(nullptr));
  for (int attempt = 0; attempt < 100; ++attempt) {
    out = root / fmt::format(".blob.tmp.{}.{}.{:016x}", static_cast<long>(::getpid()),
                             temp_counter.fetch_add(1), salt + static_cast<std::uint64_t>(attempt));
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name earns another try; other errors go straight back with errno untouched.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string quoted_path(const std::filesystem::path& p) { return qy::text::debug_quoted_bytes(p.native()); }

Result<Cache> Cache::create(const std::filesystem::path& root) {
  if (auto r = qy::fs::make_dirs(root, 0777); !r) return fail("create cache root " + quoted_path(root), {r.error()});
  Cache cache(root);
  const auto blobs = cache.blobs_dir();
  if (auto r = qy::fs::make_dirs(blobs, 0777); !r)
    return fail("create cache blobs dir " + quoted_path(blobs), {r.error()});
  return cache;
}

Result<std::optional<std::string>> Cache::load(std::string_view key) const {
  const auto path = blob_path(key);
  if (!has_metadata(path)) return std::optional<std::string>();
  auto bytes = qy::fs::read_file(path);
  if (!bytes) return fail("read cache blob " + quoted_path(path), {bytes.error()});
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> Cache::store(std::string_view bytes) const {
  std::string digest = qy::crypto::sha256_hex(bytes);
  const auto path = blob_path(digest);
  // The name alone settles it: the bytes already there are not compared.
  if (has_metadata(path)) return digest;
  auto failed = [&](int e) { return fail("write cache blob " + quoted_path(path), {os_error_text(e)}); };

  std::filesystem::path tmp;
  int fd = open_temporary(root_, tmp);
  if (fd < 0) return failed(errno);
  int e = qy::fs::write_all(fd, bytes);
  // The data reaches the disk before the name does: a crash leaves a
  // stray temporary, never a short blob under a real name.
  if (e == 0 && ::fdatasync(fd) != 0) e = errno;
  // close can report a late write error; the first failure is the one kept.
  if (::close(fd) != 0 && e == 0) e = errno;
  // link, unlike rename, cannot replace an existing file. EEXIST means another writer filed this
  // digest first, which is success.
  if (e == 0 && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) e = errno;
  ::unlink(tmp.c_str());
  if (e != 0) return failed(e);
  return digest;
}

Result<void> Cache::link_key(std::string_view key, std::string_view digest) const {
  const auto target = blob_path(key);
  // A digest that was never stored makes link fail, and the error then names the key's path.
  if (::link(blob_path(digest).c_str(), target.c_str()) != 0 && errno != EEXIST)
    return fail("write cache blob " + quoted_path(target), {os_error_text(errno)});
  return {};
}

}  // namespace hoardel
