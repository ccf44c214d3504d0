#include "queravel/activity/spool_scan.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool owner_byte(unsigned char c) { return alnum(c) || c == '-' || c == '.'; }
bool repo_byte(unsigned char c) { return owner_byte(c) || c == '_'; }

// References are ASCII by construction, so ASCII lower-casing is the
// Unicode one here; the longest reserved word is 16 bytes.
bool reserved(std::string_view s) {
  if (s.size() > 16) return false;
  char low[16];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view l(low, s.size());
  return std::find(NOT_A_REPO.begin(), NOT_A_REPO.end(), l) != NOT_A_REPO.end();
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
    const void* hit = ::memmem(d.data() + pos, n - pos, kPattern.data(), kPattern.size());
    if (!hit) return;
    const std::size_t s = static_cast<std::size_t>(static_cast<const char*>(hit) - d.data()) +
                          kPattern.size();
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

void scan_file(const std::filesystem::path& path, Counts& counts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  scan_bytes(std::string_view(static_cast<const char*>(map), size), counts);
  ::munmap(map, size);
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
  std::vector<std::filesystem::path> paths;
  for (const auto& e : *entries)
    if (has_txt_extension(e.name)) paths.push_back(spool / e.name);
  if (paths.empty()) return out;
  std::sort(paths.begin(), paths.end());
  out.files = paths.size();

  const auto parts = chunks(paths.size(), workers);
  std::vector<Counts> maps(parts.size());
  std::vector<std::exception_ptr> failed(parts.size());
  {
    std::vector<std::jthread> pool;  // joined on every way out of this block
    pool.reserve(parts.size());
    try {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        pool.emplace_back([&, i] {
          try {
            for (std::size_t k = parts[i].first; k < parts[i].second; ++k) scan_file(paths[k], maps[i]);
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
  for (auto& m : maps)
    for (auto& [ref, n] : m) out.refs[ref] += n;
  return out;
}

}  // namespace queravel::activity
