// The master list ledger: a tab-separated file written by outside tools,
// one row per copy of a repository on this host. read_ledger is a pure
// reader; it caches nothing and is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowell {

// The web base of GitHub's pages: a four-field row's default url, and the
// host that marks a ledger url as GitHub-hosted.
inline constexpr std::string_view kGithubWeb = "https://github.com";

// The host part of a web base ("github.com" for kGithubWeb).
std::string web_host(std::string_view web_base);

struct LedgerRow {
  std::string kind;
  std::string owner;
  std::string name;
  std::string path;
  std::string url;
  bool operator==(const LedgerRow&) const = default;
};

// The order matters: a lower code is a better state.
enum class LedgerState : std::uint8_t {
  onboarded = 0,
  untracked = 1,
  off_layout = 2,
  no_checkout = 3,
  missing = 4,
  mirror_only = 5,
  mirror_missing = 6,
};

// "ONBOARDED", "UNTRACKED", ...
std::string_view label(LedgerState s);
// The state of a label; none for any other text.
std::optional<LedgerState> state_of(std::string_view label);

// The rows in file order, or "{path}: {reason}" when the file cannot be
// read or is not UTF-8.
std::expected<std::vector<LedgerRow>, std::string> read_ledger(const std::filesystem::path& path,
                                                                std::string_view github_web = kGithubWeb);

// The rows of one file's text (what read_ledger does after reading).
std::vector<LedgerRow> parse_ledger(std::string_view text, std::string_view github_web = kGithubWeb);

}  // namespace harrowell
