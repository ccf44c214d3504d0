// What one activity run reaches outside the checkout root: the paste
// spool, the mirror root, the clock and where progress lines go. The
// defaults are the host's; tests point each at a fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace queravel::activity {

// The spool read when UUCP_SPOOL (the paste server's own setting) is unset
// or blank.
inline constexpr std::string_view SPOOL = "/mnt/data3/pastebin-spool-v2";
// One folder per owner, the mirrors beneath.
inline constexpr std::string_view MIRROR_ROOT = "/mnt/data1/git/github.com";

// UUCP_SPOOL when set and not blank, else SPOOL; read at every call.
std::filesystem::path default_spool();

struct Env {
  std::filesystem::path spool_dir = default_spool();
  std::filesystem::path mirror_root{MIRROR_ROOT};
  // Seconds since 1970 UTC; empty reads the system clock.
  std::function<std::int64_t()> now;
  // Gets one progress line without its newline; empty writes it to
  // standard error.
  std::function<void(std::string_view)> progress;
};

}  // namespace queravel::activity
