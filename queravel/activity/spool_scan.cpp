#include "queravel/activity/spool_scan.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include "lib/fs/fs.hpp"

namespace queravel::activity {

const std::array<std::string_view, 39> NOT_A_REPO = {
    "features",      "marketplace", "orgs",          "topics",        "sponsors",
    "login",         "settings",    "apps",          "about",         "pricing",
    "site",          "security",    "enterprise",    "collections",   "trending",
    "events",        "blog",        "readme",        "customer-stories", "solutions",
    "contact",       "join",        "new",           "organizations", "users",
    "notifications", "explore",     "search",        "dashboard",     "issues",
    "pulls",         "codespaces",  "mobile",        "edu",           "premium-support",
    "nonprofit",     "account",     "sessions",      "logout",
};

namespace {

constexpr std::string_view kPattern = "github.com/";

// The links sit close together in pastes, so a search restarted at every
// link must be cheap to start: the first byte by memchr, then a compare
// (measured faster here than memmem or a skip table).
const char* find_pattern(const char* from, const char* to) {
  const std::string_view hay(from, static_cast<std::size_t>(to - from));
  const auto at = hay.find(kPattern);
  return at == std::string_view::npos ? nullptr : from + at;
}

bool alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool owner_byte(unsigned char c) { return alnum(c) || c == '-' || c == '.'; }
bool repo_byte(unsigned char c) { return owner_byte(c) || c == '_'; }

// References are ASCII by construction, so ASCII lower-casing is the
// Unicode one here. Words are looked up among those of the same length
// (every link checks two texts).
bool reserved(std::string_view s) {
  constexpr std::size_t kLongest = 16;
  static const auto by_length = [] {
    std::array<std::vector<std::string_view>, kLongest + 1> t;
    for (auto w : NOT_A_REPO) t[w.size()].push_back(w);
    return t;
  }();
  if (s.size() > kLongest || by_length[s.size()].empty()) return false;
  char low[kLongest];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view l(low, s.size());
  for (auto w : by_length[s.size()])
    if (w == l) return true;
  return false;
}

bool has_txt_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "txt";
}

}  // namespace

bool is_not_a_repo(std::string_view name) {
  // Any non-ASCII text is no reserved word; ASCII folding covers the rest.
  return reserved(name);
}

void scan_bytes(std::string_view d, Counts& counts) {
  const std::size_t n = d.size();
  std::size_t pos = 0;
  std::string ref;
  while (n - pos >= kPattern.size()) {
    const char* hit = find_pattern(d.data() + pos, d.data() + n);
    if (!hit) return;
    const std::size_t s = static_cast<std::size_t>(hit - d.data()) + kPattern.size();
    if (s == n || !alnum(d[s])) {
      pos = s;
      continue;
    }
    std::size_t o = s;
    while (o < n && owner_byte(d[o])) ++o;
    if (o == n || d[o] != '/') {
      pos = s;
      continue;
    }
    const std::size_t r = o + 1;
    if (r == n || !alnum(d[r])) {
      pos = r;
      continue;
    }
    std::size_t e = r;
    while (e < n && repo_byte(d[e])) ++e;
    std::string_view name = d.substr(r, e - r);
    if (name.size() >= 4 && name.ends_with(".git")) name.remove_suffix(4);
    const std::string_view owner = d.substr(s, o - s);
    if (!name.empty() && !reserved(owner) && !reserved(name)) {
      ref.assign(owner);
      ref += '/';
      ref += name;
      ++counts[ref];
    }
    pos = e;
  }
}

namespace {

// Pastes below this size are read into the worker's one buffer: on this
// kind of host a map and unmap per small file costs several times the
// read and serialises the workers on the address-space lock. Larger files
// are mapped read-only, so no paste is ever copied whole into memory.
constexpr std::size_t kMapFrom = 1u << 20;

// name is opened relative to dirfd (AT_FDCWD for a whole path).
void scan_one(int dirfd, const char* name, Counts& counts, std::string& buffer) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kMapFrom) {
    buffer.resize(kMapFrom);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, buffer.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    scan_bytes(std::string_view(buffer.data(), got), counts);
    return;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  ::madvise(map, size, MADV_SEQUENTIAL);
  scan_bytes(std::string_view(static_cast<const char*>(map), size), counts);
  ::munmap(map, size);
}

}  // namespace

void scan_file(const std::filesystem::path& path, Counts& counts) {
  std::string buffer;
  scan_one(AT_FDCWD, path.c_str(), counts, buffer);
}

std::vector<std::pair<std::size_t, std::size_t>> chunks(std::size_t n, std::size_t workers) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (n == 0 || workers == 0) return out;
  const std::size_t chunk = (n + workers - 1) / workers;
  for (std::size_t b = 0; b < n; b += chunk) out.emplace_back(b, std::min(n, b + chunk));
  return out;
}

SpoolScan spool_refs(std::int64_t threads, const std::filesystem::path& spool) {
  SpoolScan out;
  const auto workers = static_cast<std::size_t>(std::clamp<std::int64_t>(threads, 1, 32));
  auto entries = qy::fs::list_dir(spool);
  if (!entries) return out;
  std::vector<std::string> names;
  for (auto& e : *entries)
    if (has_txt_extension(e.name)) names.push_back(std::move(e.name));
  if (names.empty()) return out;
  // One folder: the names' byte order is the paths' order.
  std::sort(names.begin(), names.end());
  out.files = names.size();
  const int dirfd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return out;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dirfd};

  const auto parts = chunks(names.size(), workers);
  std::vector<Counts> maps(parts.size());
  std::vector<std::exception_ptr> failed(parts.size());
  {
    std::vector<std::jthread> pool;  // joined on every way out of this block
    pool.reserve(parts.size());
    try {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        pool.emplace_back([&, i] {
          try {
            std::string buffer;
            for (std::size_t k = parts[i].first; k < parts[i].second; ++k)
              scan_one(dirfd, names[k].c_str(), maps[i], buffer);
          } catch (...) {
            failed[i] = std::current_exception();
          }
        });
        ++out.threads;
      }
    } catch (...) {
      pool.clear();
      throw;
    }
  }
  for (const auto& f : failed)
    if (f) std::rethrow_exception(f);
  out.refs = std::move(maps.front());
  for (std::size_t i = 1; i < maps.size(); ++i)
    for (auto& [ref, n] : maps[i]) out.refs[ref] += n;
  return out;
}

}  // namespace queravel::activity
