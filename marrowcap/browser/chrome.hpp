// Finding the browser executable: VESPRIL_BROWSER, the fixed paths, then
// the newest-named chromium of a store directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"

namespace marrowcap::browser {

struct ChromeCandidates {
  // Tried in order after VESPRIL_BROWSER; the first that exists wins.
  std::vector<std::filesystem::path> fixed = {
      "/usr/bin/google-chrome",
      "/usr/bin/chromium",
      "/snap/bin/chromium",
      "/nix/store/232k53fgzh0k70n6y1r6lrcx57kfv3m8-chromium-155.0.7771.69/bin/chromium",
  };
  // Scanned last: the entry containing "-chromium-" with a bin/chromium
  // below it whose name is greatest in byte order.
  std::filesystem::path store = "/nix/store";
};

// The executable path, or none: then no capture runs. A path counts when
// its metadata can be read (a directory named by VESPRIL_BROWSER too).
std::optional<std::string> resolve_chrome_binary(const ChromeCandidates& candidates = {},
                                                 const qy::cli::EnvLookup& env = qy::cli::process_env);

}  // namespace marrowcap::browser
