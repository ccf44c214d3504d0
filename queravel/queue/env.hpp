// What one queue run reaches outside its own process: the GitHub client's
// settings, the folder of the organisation's mirrors, the time-out of each
// git command and where progress lines go. The defaults are the host's;
// tests point every one of them at stand-ins.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "queravel/base/gh.hpp"

namespace queravel::queue {

// The forge's host between the mirror root and the organisation; the
// report names the same folder for missing mirrors.
inline constexpr std::string_view kForgeHostDir = "github.com";
inline constexpr std::string_view kMirrorRoot = "/mnt/data1/git";

// "/mnt/data1/git/github.com/orvanel"
std::filesystem::path default_mirror_dir();

struct Timeouts {
  std::chrono::milliseconds head{std::chrono::seconds(60)};   // rev-parse HEAD
  std::chrono::milliseconds refs{std::chrono::seconds(90)};   // for-each-ref
  std::chrono::milliseconds fetch{std::chrono::seconds(120)};
  std::chrono::milliseconds count{std::chrono::seconds(60)};  // rev-list --count
  std::chrono::milliseconds cargo{std::chrono::seconds(20)};  // cat-file -e HEAD:Cargo.toml
};

struct Env {
  gh::Options gh;
  std::filesystem::path mirror_dir = default_mirror_dir();
  Timeouts timeouts;
  // A mirror with a great many refs/pull/ refs can pass the usual output
  // cap; a ref listing cut here counts for nothing.
  std::size_t ref_listing_cap = 256u << 20;
  // Gets one whole progress line without its newline; empty writes it to
  // standard error in one piece. Called from the fetch workers too.
  std::function<void(std::string_view)> progress;
};

// One line to env.progress, or to standard error.
void say(const Env& env, std::string_view line);

}  // namespace queravel::queue
