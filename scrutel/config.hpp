// scrutel's command line and environment, settled into Args, and the shared
// service state App built from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"

namespace scrutel {

namespace fs = std::filesystem;

struct Args {
  fs::path findings;   // canonical, a regular file
  fs::path state_dir;  // absolute when the working directory is known
  fs::path repo;
  std::string session;
  std::string host = "127.0.0.1";
  std::uint16_t port = 18100;
  std::optional<fs::path> wasm;
};

// Why parse_args did not give Args: the usage text, or a fatal message.
struct Stop {
  bool usage = false;
  std::string message;
};

// What the settling reads besides the arguments, so tests can vary it.
struct Context {
  qy::cli::EnvLookup env = qy::cli::process_env;
  // The working directory; none when it cannot be determined (with why).
  std::expected<fs::path, std::string> cwd;
  // The directory that holds the running program file.
  std::optional<fs::path> exe_dir;

  static Context current();
};

std::string usage_text();

std::expected<Args, Stop> parse_args(const std::vector<std::string>& args, const Context& ctx);

// The state every request shares; fixed after start, except the lock that
// keeps state-file changes apart.
struct App {
  fs::path findings;
  fs::path state_dir;
  fs::path repo;
  std::string session;
  std::optional<std::string> wasm;
  // Where tmux is looked up for fix windows (PATH of the process by default).
  std::string tmux = "tmux";
  std::chrono::milliseconds tmux_timeout{10000};
  std::shared_ptr<std::mutex> state_lock = std::make_shared<std::mutex>();
};

}  // namespace scrutel
