#include "marrowcap/browser/chrome.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "lib/text/text.hpp"

namespace marrowcap::browser {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Directory order, as readdir gives it; unreadable entries are skipped.
std::optional<std::string> scan_store(const std::filesystem::path& store) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::optional<std::string> best;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (qy::text::utf8_lossy(name).find("-chromium-") == std::string::npos) continue;
    if (!exists((store / name / "bin" / "chromium").string())) continue;
    if (!best || name > *best) best = name;
  }
  if (!best) return std::nullopt;
  return (store / *best / "bin" / "chromium").string();
}

}  // namespace

std::optional<std::string> resolve_chrome_binary(const ChromeCandidates& candidates, const qy::cli::EnvLookup& env) {
  if (auto v = env("VESPRIL_BROWSER"); v && exists(*v)) return *v;
  for (const auto& p : candidates.fixed)
    if (exists(p.string())) return p.string();
  return scan_store(candidates.store);
}

}  // namespace marrowcap::browser
