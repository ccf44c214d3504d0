// The task surface build: every task of the task roots joined with the git
// checkouts it names, the capture sessions on its branches or in its
// directories, the pull requests those captures or the task cite, and the
// priority items that link its repositories; sorted, filtered by a text and
// cut to a limit, with the worktrees no task claims. Every join is a file
// read: no command, no network, nothing written.
//
// The priority queue is another part of this subsystem: it installs its
// items with install_priority_items; until then tasks carry no approvals.
// build and build_from are safe from any thread; install at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/work/surface.hpp"

namespace quillory::surface {

// What the build needs of a priority item: its id and state and the repos
// ("owner/repo" or any URL form) of its GitHub links, in link order.
struct ItemRepos {
  std::string id;
  std::string state;
  std::vector<std::string> github_repos;
};
using PriorityItemsFn = std::function<std::vector<ItemRepos>(const std::filesystem::path& spool)>;
void install_priority_items(PriorityItemsFn fn);

struct Inputs {
  std::vector<std::filesystem::path> tasks_dirs;
  std::filesystem::path capture_dir;
  std::vector<ItemRepos> items;
};

View build(const std::filesystem::path& spool, std::string_view q, std::uint64_t limit);
View build_from(const Inputs& in, std::string_view q, std::uint64_t limit,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The first run of ASCII digits as a number; 9 without digits or above 255.
std::uint8_t priority_rank(std::string_view text);

// The "limit" of the task routes as the whole-number reader gave it: absent,
// 0 or above 500 gives 80.
std::uint64_t limit_param(std::optional<std::uint64_t> n);

}  // namespace quillory::surface
